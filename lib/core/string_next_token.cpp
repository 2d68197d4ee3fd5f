// The next non-empty field of a text split at a set of delimiters.
#include <cstring>

#include "lib/core/vlibc_keyvalue.h"

char* VLIBCStrNextToken(char** cursor, const char* delims) {
  if (cursor == nullptr || *cursor == nullptr || delims == nullptr) return nullptr;
  char* tok;
  do {
    tok = strsep(cursor, delims);
  } while (tok != nullptr && *tok == '\0');
  return tok;
}
