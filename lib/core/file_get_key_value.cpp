// Reading one value of a key-value file.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
// This is the model defaults file that VLIBCDefaultConfIsYes reads.
constexpr const char kDefaultConf[] = "/etc.defaults/zetoinfo.conf";

// It owns the stream and both line buffers, so every return path closes and frees them.
struct LineReader {
  FILE* fp = nullptr;
  char* line = nullptr;
  size_t cap = 0;
  char* copy = nullptr;
  size_t copyCap = 0;
  ~LineReader() {
    free(line);
    free(copy);
    if (fp != nullptr) fclose(fp);
  }
};
}  // namespace

int VLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags) {
  if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  LineReader r;
  r.fp = fopen(path, "re");
  if (r.fp == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  long result = 0;
  ssize_t got;
  while ((got = getline(&r.line, &r.cap, r.fp)) >= 0) {
    const size_t textLen = strlen(r.line);  // a NUL byte ends the line's text
    // copy grows to fit the longest text seen so far; a failed realloc ends the search, and the
    // key is then reported as not found.
    if (textLen + 1 > r.copyCap) {
      char* grown = static_cast<char*>(realloc(r.copy, textLen + 1));
      if (grown == nullptr) break;
      r.copy = grown;
      r.copyCap = textLen + 1;
    }
    memcpy(r.copy, r.line, textLen + 1);
    // The match runs on copy because it writes into the text, which leaves r.line whole so the
    // value can be read from it.
    if (VLIBCFileLineKeyMatch(r.copy, key) != 1) continue;

    // The key text starts after any leading '=' and ends where the match
    // wrote its NUL; the value text follows the '=' that ends it.
    size_t keyStart = strspn(r.line, "=");
    size_t keyEnd = keyStart + strlen(r.copy + keyStart);
    if (r.line[keyEnd] == '=') {
      char* value = r.line + keyEnd + 1;
      size_t valueLen = strlen(value);
      // The newline is removed before trimming, so "name=\n" leaves an empty value and the key
      // counts as not found.
      if (valueLen > 0 && value[valueLen - 1] == '\n') value[--valueLen] = '\0';
      if (valueLen > 0) {
        int len = VLIBCStrTrimSpace(value, nullptr);
        if (len >= 0) {
          // Example: the value "abc" trims to length 3, so result is 4, and the text with its NUL
          // is copied only when size is at least 4.
          result = static_cast<long>(len) + 1;
          if (buffer != nullptr && result <= size) memcpy(buffer, value, static_cast<size_t>(result));
        }
      }
    }
    break;  // the first line carrying the key decides
  }
  // A value that is found but does not fit leaves the buffer untouched and is an error, not a
  // miss.
  if (buffer != nullptr && result > size) {
    VLIBC_SET_ERR(VLIBC_ERR_BUFFER_SMALL);
    return -1;
  }
  if (result == 0) {
    VLIBC_SET_ERR(VLIBC_ERR_KEY_NOT_FOUND);
    return 0;
  }
  return static_cast<int>(result);
}

bool VLIBCDefaultConfIsYes(const char* key) {
  if (key == nullptr) return false;
  // Five bytes hold "yes" and up to four characters: "yess" is read and compared, while a longer
  // value fails the read and counts as no.
  char value[5] = {};
  if (VLIBCFileGetKeyValue(kDefaultConf, key, value, sizeof value, 0) < 0) return false;
  return strcasecmp(value, "yes") == 0;
}
