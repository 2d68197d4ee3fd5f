// Reading a file into a list of its lines.
#include <cstdio>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

int VLIBCFileReadLines(const char* path, VLIBCStrList** plist) {
  // *plist must already point to a list, and lines are appended to whatever it holds.
  if (path == nullptr || plist == nullptr || *plist == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FILE* fp = fopen(path, "re");
  if (fp == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  char buf[1024];
  int ret = 0;
  for (;;) {
    // fgets takes at most 1023 bytes, so a longer line is appended in pieces. A read error returns
    // -1, while end of file returns 0.
    if (fgets(buf, sizeof(buf), fp) == nullptr) {
      ret = feof(fp) ? 0 : -1;
      break;
    }
    if (VLIBCListAppend(plist, buf) < 0) {
      ret = -1;
      break;
    }
  }
  fclose(fp);
  return ret;
}
