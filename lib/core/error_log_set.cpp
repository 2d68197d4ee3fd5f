// The per-thread error record and the log appender.
#include <cstdio>
#include <unistd.h>

#include "lib/core/vlibc_error.h"

namespace {
struct ErrorRecord {
  int code;
  const char* file;
  int line;
};
thread_local ErrorRecord tRecord = {0, nullptr, 0};
}  // namespace

void VLIBCErrSet(int code, const char* file, int line) noexcept {
  tRecord.code = code;
  tRecord.file = file;
  tRecord.line = line;
}

int VLIBCErrGet() noexcept { return tRecord.code; }
const char* VLIBCErrGetFile() noexcept { return tRecord.file; }
int VLIBCErrGetLine() noexcept { return tRecord.line; }

int VLIBCErrorLogSet(const char* path, const char* text) {
  if (path == nullptr || text == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FILE* fp = fopen(path, "a+e");
  if (fp == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  if (fprintf(fp, "%s", text) < 0 || fputs("\n", fp) == EOF) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    fclose(fp);
    return -1;
  }
  // The two writes above only fill the stream's buffer: a full or failing
  // device shows when it is flushed or closed, and must not pass as written.
  // The sync is best effort (not every file that can be appended to syncs).
  bool ok = fflush(fp) == 0;
  fsync(fileno(fp));
  ok = fclose(fp) == 0 && ok;
  if (!ok) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  return 0;
}
