// Splitting a text into a list of its non-empty fields.
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"

int VLIBCStrTok(const char* text, const char* delims, VLIBCStrList** plist) {
  if (text == nullptr || delims == nullptr || plist == nullptr || *plist == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Works on a copy because strsep writes NUL bytes into the text it splits; the caller's text
  // stays intact.
  char* copy = strdup(text);
  if (copy == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  int count = 0;
  char* cursor = copy;
  while (char* tok = VLIBCStrNextToken(&cursor, delims)) {
    if (VLIBCListAppend(plist, tok) < 0) {
      // On a failed append the copy is freed; tokens appended before stay in the list.
      free(copy);
      return -1;
    }
    ++count;
  }
  free(copy);
  return count;
}
