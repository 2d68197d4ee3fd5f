// Stand-ins for the parts of the appliance this kernel cannot provide, by
// interposing a few C library calls:
//
// - ioctl on "/dev/zetobios" (a 1:3 character node inside the appliance):
//   the model query answers the configured value, each command request is
//   recorded with its 144-byte record.
// - flock / close / fclose on "/tmp/update.progress": the head of the file is
//   recorded each time an exclusive lock on it is released, so the whole
//   sequence of progress records can be inspected afterwards; with a stop
//   point configured, the process stops itself after the chosen record.
// - nanosleep, in a program whose environment has ZSIM_SLEEP_DIVISOR=N
//   (N > 1): every wait is N times shorter, for runs whose timing does not
//   matter (reruns of a campaign).
//
// Everything else passes straight through. Nothing happens outside an
// appliance (no "/.zetosim" there). The same source is linked into the
// simulator library (for calls made by test programs) and built as a
// preload library for programs run inside the appliance; it allocates
// nothing and uses only system calls, so it is safe in forked children.
#include "sim/interpose.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace zsim::state;

using IoctlFn = int (*)(int, unsigned long, ...);
using FlockFn = int (*)(int, int);
using CloseFn = int (*)(int);
using FcloseFn = int (*)(FILE*);
using NanosleepFn = int (*)(const struct timespec*, struct timespec*);

IoctlFn g_nextIoctl = nullptr;
FlockFn g_nextFlock = nullptr;
CloseFn g_nextClose = nullptr;
FcloseFn g_nextFclose = nullptr;
NanosleepFn g_nextNanosleep = nullptr;

void Resolve() {
  if (!g_nextIoctl) g_nextIoctl = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (!g_nextFlock) g_nextFlock = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  if (!g_nextClose) g_nextClose = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  if (!g_nextFclose) g_nextFclose = reinterpret_cast<FcloseFn>(dlsym(RTLD_NEXT, "fclose"));
  if (!g_nextNanosleep) g_nextNanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
}

int RawClose(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// Reads a whole small file into buf (NUL-terminated); its length or -1.
ssize_t ReadSmall(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  RawClose(fd);
  if (n < 0) return -1;
  buf[n] = 0;
  return n;
}

// This program's command line with its arguments separated by blanks.
ssize_t CommandLine(char* buf, size_t size) {
  ssize_t n = ReadSmall("/proc/self/cmdline", buf, size);
  for (ssize_t i = 0; i + 1 < n; ++i) {
    if (buf[i] == 0) buf[i] = ' ';
  }
  return n;
}

// Stop point at a program's start: "<command name> <text in its command
// line> <n>" in kStopExec. The n-th program started with that name and text
// records its pid in kStopped and stops itself before it does anything.
void CheckExecStop() {
  char want[256];
  if (ReadSmall(kStopExec, want, sizeof want) <= 0) return;
  char* text = strchr(want, ' ');
  if (text == nullptr) return;
  *text++ = 0;
  char* count = strrchr(text, ' ');
  if (count == nullptr) return;
  *count++ = 0;
  const long n = strtol(count, nullptr, 10);
  char comm[32];
  if (ReadSmall("/proc/self/comm", comm, sizeof comm) <= 0) return;
  if (char* nl = strchr(comm, '\n')) *nl = 0;
  if (strcmp(comm, want) != 0) return;
  char line[4096];
  if (CommandLine(line, sizeof line) <= 0 || strstr(line, text) == nullptr) return;
  int fd = open(kStopExecCount, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, "x", 1);
  struct stat st;
  const bool hit = w == 1 && fstat(fd, &st) == 0 && st.st_size == n;
  RawClose(fd);
  if (!hit) return;
  char pid[24];
  const int len = snprintf(pid, sizeof pid, "%d\n", getpid());
  fd = open(kStopped, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    w = write(fd, pid, static_cast<size_t>(len));
    (void)w;
    RawClose(fd);
  }
  syscall(SYS_kill, getpid(), SIGSTOP);
}

void AppendLine(const char* path, const char* line, int len) {
  if (len <= 0) return;
  int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  ssize_t w = write(out, line, static_cast<size_t>(len));
  (void)w;
  RawClose(out);
}

// With kFdWatch present: every program start is appended to kFdLog as
// "<pid> <command line>\t-", then each descriptor it inherited (3 and
// above, with what it leads to) as "<pid> <command line>\t<fd> <target>".
void RecordInheritedFds() {
  struct stat st;
  if (stat(kFdWatch, &st) != 0) return;
  char cmd[512];
  if (CommandLine(cmd, sizeof cmd) < 0) cmd[0] = 0;
  char line[1200];
  int len = snprintf(line, sizeof line, "%d %s\t-\n", getpid(), cmd);
  if (len > 0 && static_cast<size_t>(len) < sizeof line) AppendLine(kFdLog, line, len);
  for (int fd = 3; fd < 1024; ++fd) {
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[512];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = 0;
    len = snprintf(line, sizeof line, "%d %s\t%d %s\n", getpid(), cmd, fd, target);
    if (len > 0 && static_cast<size_t>(len) < sizeof line) AppendLine(kFdLog, line, len);
  }
}

bool InApplianceAtLoad() {
  struct stat st;
  return stat(kDir, &st) == 0 && S_ISDIR(st.st_mode);
}

__attribute__((constructor)) void ResolveAtLoad() {
  Resolve();
  if (!InApplianceAtLoad()) return;
  const int saved = errno;
  RecordInheritedFds();
  CheckExecStop();
  errno = saved;
}

bool FdPathIs(int fd, const char* want) {
  char link[40];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[128];
  ssize_t n = readlink(link, buf, sizeof buf);
  size_t len = strlen(want);
  return n == static_cast<ssize_t>(len) && memcmp(buf, want, len) == 0;
}

bool InAppliance() {
  struct stat st;
  return stat(kDir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsBiosFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return false;
  return FdPathIs(fd, kBiosDevice) && InAppliance();
}

bool IsProgressFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return FdPathIs(fd, kProgressFile) && InAppliance();
}

void AppendFrame(const char* path, const void* head, size_t headLen, const void* body,
                 size_t bodyLen) {
  unsigned char frame[256];
  if (headLen + bodyLen > sizeof frame) return;
  memcpy(frame, head, headLen);
  if (bodyLen) memcpy(frame + headLen, body, bodyLen);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, frame, headLen + bodyLen);
  (void)ignored;
  RawClose(fd);
}

long ReadNumber(const char* path, long dflt) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return dflt;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  RawClose(fd);
  if (n <= 0) return dflt;
  buf[n] = 0;
  char* end = nullptr;
  long v = strtol(buf, &end, 10);
  return end == buf ? dflt : v;
}

int BiosIoctl(unsigned long request, void* arg) {
  std::uint32_t head[2] = {static_cast<std::uint32_t>(request), 0};
  if (request == kBiosModelQuery) {
    AppendFrame(kBiosLog, head, sizeof head, nullptr, 0);
    return static_cast<int>(ReadNumber(kBiosModel, 0));
  }
  if (request == kBiosCommand) {
    if (!arg) {
      AppendFrame(kBiosLog, head, sizeof head, nullptr, 0);
      errno = EFAULT;
      return -1;
    }
    head[1] = kBiosRecordSize;
    AppendFrame(kBiosLog, head, sizeof head, arg, kBiosRecordSize);
    long r = ReadNumber(kBiosCommandResult, 0);
    if (r < 0) {
      errno = EIO;
      return -1;
    }
    return static_cast<int>(r);
  }
  AppendFrame(kBiosLog, head, sizeof head, nullptr, 0);
  errno = ENOTTY;
  return -1;
}

// Descriptors of the progress file this process holds an exclusive lock on.
constexpr int kMaxTracked = 16;
int g_tracked[kMaxTracked];
int g_trackedCount = 0;

int TrackedIndex(int fd) {
  for (int i = 0; i < g_trackedCount; ++i)
    if (g_tracked[i] == fd) return i;
  return -1;
}

void Track(int fd) {
  if (TrackedIndex(fd) >= 0 || g_trackedCount == kMaxTracked) return;
  g_tracked[g_trackedCount++] = fd;
}

void Untrack(int i) { g_tracked[i] = g_tracked[--g_trackedCount]; }

// Set when the record just released is the configured stop point; the
// process stops once the lock is gone.
bool g_stopPending = false;
long g_stopSeen = 0;

void CheckStopPoint(const unsigned char* head, size_t len) {
  int fd = open(kStopAt, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  RawClose(fd);
  if (n <= 0) return;
  buf[n] = 0;
  char* space = strchr(buf, ' ');
  if (space == nullptr) return;
  const size_t prefixLen = static_cast<size_t>(space - buf);
  const long want = strtol(space + 1, nullptr, 10);
  if (prefixLen == 0 || prefixLen > len || memcmp(head, buf, prefixLen) != 0) return;
  if (++g_stopSeen == want) g_stopPending = true;
}

void StopIfPending() {
  if (!g_stopPending) return;
  g_stopPending = false;
  const int saved = errno;
  syscall(SYS_kill, getpid(), SIGSTOP);
  errno = saved;
}

void RecordProgress(int fd) {
  unsigned char buf[kProgressHeadMax];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < 0) {
    // Opened write-only: read the same file through a descriptor of our own.
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int rfd = open(link, O_RDONLY | O_CLOEXEC);
    n = rfd < 0 ? 0 : pread(rfd, buf, sizeof buf, 0);
    if (rfd >= 0) RawClose(rfd);
    if (n < 0) n = 0;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  struct __attribute__((packed)) {
    std::uint32_t len;
    std::int64_t ns;
  } head{static_cast<std::uint32_t>(n), static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec};
  AppendFrame(kProgressLog, &head, sizeof head, buf, static_cast<size_t>(n));
  CheckStopPoint(buf, static_cast<size_t>(n));
}

// Records and forgets fd when it is a locked progress file about to lose its lock.
void ReleaseTracked(int fd) {
  if (g_trackedCount == 0) return;
  int i = TrackedIndex(fd);
  if (i < 0) return;
  RecordProgress(fd);
  Untrack(i);
}

}  // namespace

extern "C" int zsim_interpose_linked(void) { return 1; }

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (IsBiosFd(fd)) return BiosIoctl(request, arg);
  if (!g_nextIoctl) Resolve();
  if (g_nextIoctl) return g_nextIoctl(fd, request, arg);
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

extern "C" int flock(int fd, int operation) __THROW {
  if ((operation & ~LOCK_NB) == LOCK_UN) ReleaseTracked(fd);
  if (!g_nextFlock) Resolve();
  int r = g_nextFlock ? g_nextFlock(fd, operation)
                      : static_cast<int>(syscall(SYS_flock, fd, operation));
  if (r == 0 && (operation & LOCK_EX)) {
    int saved = errno;
    if (IsProgressFd(fd)) Track(fd);
    errno = saved;
  }
  StopIfPending();
  return r;
}

extern "C" int close(int fd) {
  ReleaseTracked(fd);
  if (!g_nextClose) Resolve();
  const int r = g_nextClose ? g_nextClose(fd) : RawClose(fd);
  StopIfPending();
  return r;
}

extern "C" int fclose(FILE* stream) {
  if (stream && g_trackedCount > 0) {
    int fd = fileno(stream);
    if (fd >= 0 && TrackedIndex(fd) >= 0) {
      fflush(stream);
      ReleaseTracked(fd);
    }
  }
  if (!g_nextFclose) Resolve();
  const int r = g_nextFclose(stream);
  StopIfPending();
  return r;
}

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (!g_nextNanosleep) Resolve();
  const char* divisor = getenv("ZSIM_SLEEP_DIVISOR");
  const long n = divisor ? strtol(divisor, nullptr, 10) : 0;
  if (n > 1 && req && req->tv_sec >= 0 && req->tv_nsec >= 0 && InAppliance()) {
    const long long ns = (static_cast<long long>(req->tv_sec) * 1000000000 + req->tv_nsec) / n;
    const struct timespec shorter = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int r = g_nextNanosleep(&shorter, nullptr);
    if (r == 0 && rem) *rem = {0, 0};
    return r;
  }
  return g_nextNanosleep(req, rem);
}
