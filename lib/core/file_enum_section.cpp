// Listing the [section] names of a key-value file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
// A header line of 1024 bytes or more, newline included, ends the listing with -1 instead of being
// cut.
constexpr size_t kHeaderMax = 1024;  // header line with its terminator

bool IsHeaderSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// First byte "[" and last byte that is not white space "]".
bool IsSectionHeader(const char* line, size_t len) {
  // The '[' must be the very first byte, so "  [a]" is not a header, while "[a]  \n" is one.
  if (len == 0 || line[0] != '[') return false;
  size_t i = len;
  while (i > 0 && IsHeaderSpace(line[i - 1])) --i;
  return i > 0 && line[i - 1] == ']';
}
}  // namespace

int VLIBCFileEnumSection(const char* path, VLIBCStrList** plist) {
  if (path == nullptr || plist == nullptr || *plist == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FILE* fp = fopen(path, "re");
  if (fp == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t got;
  int ret = 0;
  while ((got = getline(&line, &cap, fp)) > 0) {
    // A NUL byte ends a line's text.
    const size_t len = strnlen(line, static_cast<size_t>(got));
    if (!IsSectionHeader(line, len)) continue;
    // The check uses got, the raw length read, which counts bytes after a NUL too, not just len.
    if (static_cast<size_t>(got) > kHeaderMax - 1) {
      ret = -1;
      break;
    }
    char header[kHeaderMax] = {};
    memcpy(header, line, len);
    // Trimming drops the newline and any blanks, so "[net] \n" becomes "[net]", and strrchr then
    // finds the closing ']'.
    VLIBCStrTrimSpace(header, nullptr);
    char* open = strchr(header, '[');
    // Taking the last ']' keeps inner brackets: "[a]b]" gives the name "a]b".
    char* close = strrchr(header, ']');
    if (open == nullptr || close == nullptr || close < open) continue;
    *close = '\0';
    if (VLIBCListAppend(plist, open + 1) < 0) {
      ret = -1;
      break;
    }
  }
  free(line);
  fclose(fp);
  // After an error the result is -1, even though some names may already have been appended to the
  // list.
  return ret < 0 ? -1 : (*plist)->nItem;
}
