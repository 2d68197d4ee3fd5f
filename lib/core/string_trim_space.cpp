// Trimming of the white space and the enclosing quotes of a key or a value.
#include <cstdint>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

int VLIBCStrTrimSpace(char* src, char* dest) {
  if (src == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const std::size_t len = strlen(src);
  if (dest == nullptr) dest = src;
  // A destination inside the source after its first byte would be
  // overwritten before it is read.
  const auto s = reinterpret_cast<std::uintptr_t>(src);
  const auto d = reinterpret_cast<std::uintptr_t>(dest);
  if (d > s && d <= s + len) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }

  std::size_t first = 0;
  while (first < len && IsTrimSpace(src[first])) ++first;
  if (first == len) {
    dest[0] = '\0';
    return 0;
  }
  std::size_t last = len - 1;  // src[first] is not white space, so last >= first
  while (last > first && IsTrimSpace(src[last])) --last;
  if (last > first && src[first] == '"' && src[last] == '"') {
    ++first;
    --last;
    if (last + 1 == first) {  // two adjacent quotes: the empty string
      dest[0] = '\0';
      return 0;
    }
  }
  const std::size_t n = last - first + 1;
  memmove(dest, src + first, n);
  dest[n] = '\0';
  return static_cast<int>(n);
}
