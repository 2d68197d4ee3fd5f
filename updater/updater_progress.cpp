// The progress record, the user message and the update log.
#include "updater/updater_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;
constexpr mode_t kSharedMode = 0666;  // less the umask, as a plain creation gives

}  // namespace

int UPDTSharedFileOpen(const char* path) {
  int replaced = 0;
  const int fd = VLIBCFileSharedOpen(path, kSharedMode, &replaced);
  if (replaced) ZLOG_ERR("%s was not a file of the updater and has been replaced", path);
  return fd;
}

int UPDTWriteFileHead(const char* path, const char* text, int retry) {
  if (path == nullptr || text == nullptr) return -1;
  // Never through a link or into a FIFO or another user's file: those are
  // replaced by a file of our own first.
  VLIBCUniqueFd f(UPDTSharedFileOpen(path));
  if (f.get() < 0) return -1;
  bool locked = flock(f.get(), LOCK_EX | LOCK_NB) == 0;
  for (int i = 0; !locked && retry && i < kLockRetries; ++i) {
    usleep(kLockPauseUs);
    locked = flock(f.get(), LOCK_EX | LOCK_NB) == 0;
  }
  if (!locked) return -2;
  const size_t len = strlen(text);
  const bool ok = pwrite(f.get(), text, len, 0) == static_cast<ssize_t>(len);
  flock(f.get(), LOCK_UN);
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
  // The key-value writer reads the file by its name: make sure that name is
  // a file of ours (not a FIFO that would hold the read, not a link).
  const int fd = UPDTSharedFileOpen(UPDT_MESSAGE_PATH);
  if (fd >= 0) close(fd);
  return VLIBCFileSetKeyValue(UPDT_MESSAGE_PATH, UPDT_MESSAGE_KEY, text, VLIBC_KV_FORMAT_QUOTED);
}
