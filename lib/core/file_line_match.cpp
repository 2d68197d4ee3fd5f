// Whether a line contains a pattern.
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

int VLIBCFileLineMatch(const char* line, const char* pattern, int flags) {
  if (line == nullptr || pattern == nullptr || flags < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (line[0] == ';' || line[0] == '#') return 0;  // comment lines never match
  return strstr(line, pattern) != nullptr ? 1 : 0;
}
