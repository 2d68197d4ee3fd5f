// The progress record, the user message and the update log.
#include "updater/updater_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

struct File {
  FILE* fp;
  ~File() {
    if (fp != nullptr) fclose(fp);
  }
};
}  // namespace

int UPDTWriteFileHead(const char* path, const char* text, int retry) {
  if (path == nullptr || text == nullptr) return -1;
  File f{fopen(path, "r+e")};
  if (f.fp == nullptr) f.fp = fopen(path, "we");
  if (f.fp == nullptr) return -1;
  const int fd = fileno(f.fp);
  bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  for (int i = 0; !locked && retry && i < kLockRetries; ++i) {
    usleep(kLockPauseUs);
    locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  if (!locked) return -2;
  const size_t len = strlen(text);
  bool ok = fseek(f.fp, 0, SEEK_SET) == 0;
  ok = ok && fwrite(text, 1, len, f.fp) == len;
  ok = fflush(f.fp) == 0 && ok;
  flock(fd, LOCK_UN);
  return ok ? 0 : -3;
}

void UPDTSetProgress(char letter, int value) {
  if (value > 100) value = 100;
  char record[24];
  snprintf(record, sizeof record, "%c:%d:      ", letter, value);
  UPDTWriteFileHead(UPDT_PROGRESS_PATH, record, 1);
}

void UPDTLog(const char* message) {
  if (message == nullptr) return;
  const size_t size = strlen(message) + 24;
  char* line = static_cast<char*>(malloc(size));
  if (line == nullptr) return;
  char stamp[64] = {};
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  snprintf(line, size, "%s\t%s", stamp, message);
  VLIBCErrorLogSet(UPDT_LOG_PATH, line);
  free(line);
}

int UPDTUserMessageSet(const char* text) {
  return VLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, text, VLIBC_KV_FORMAT_QUOTED);
}
