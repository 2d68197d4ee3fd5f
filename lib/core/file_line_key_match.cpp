// Whether one line of a key-value file carries a given key.
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

int VLIBCFileLineKeyMatch(char* line, const char* key) {
  if (line == nullptr || key == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (line[0] == ';' || line[0] == '#') return 0;
  char* cursor = line;
  char* keyText = VLIBCStrNextToken(&cursor, "=");
  if (keyText == nullptr) return 0;
  // The trimmed key goes to a scratch copy: the line itself keeps the key
  // text as written, for writers that reproduce it.
  char* scratch = static_cast<char*>(malloc(strlen(keyText) + 1));
  if (scratch == nullptr) return 0;
  int match = 0;
  if (VLIBCStrTrimSpace(keyText, scratch) >= 0) match = strcmp(scratch, key) == 0 ? 1 : 0;
  free(scratch);
  return match;
}
