// Running a program with a pipe to its standard output (or input), and the
// process-wide list of open pipe streams.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/core/proc_child.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

namespace {
struct PopenRecord {
  FILE* fp;
  pid_t pid;
  PopenRecord* next;
};

// Newest first; guarded by gListLock.
PopenRecord* gList = nullptr;
std::atomic<int> gListLock{0};

constexpr int kSpinsBeforeYield = 65536;

void ListLock() {
  for (;;) {
    for (int i = 0; i < kSpinsBeforeYield; ++i) {
      if (gListLock.exchange(1, std::memory_order_acquire) == 0) return;
    }
    sched_yield();
  }
}
void ListUnlock() { gListLock.store(0, std::memory_order_release); }

class ListGuard {
 public:
  ListGuard() { ListLock(); }
  ~ListGuard() { ListUnlock(); }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;
};

// A fork taken by another thread while the lock is held must not leave the
// child's copy of the lock stuck.
void ReleaseLockInChild() { gListLock.store(0, std::memory_order_relaxed); }

struct ForkHandlerRegistration {
  ForkHandlerRegistration() {
    if (pthread_atfork(nullptr, nullptr, ReleaseLockInChild) != 0) {
      ZLOG_ERR("Failed to register fork handler (%m)");
    }
  }
};
const ForkHandlerRegistration gRegistration;

void ClearCloexec(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl < 0 || fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) ZLOG_ERR("fcntl failed, %m");
}

[[noreturn]] void PopenChild(const char* path, char* const argv[], int childEnd, int childFd) {
  if (childEnd == childFd) {
    ClearCloexec(childEnd);
  } else {
    dup2(childEnd, childFd);  // the duplicate does not carry close-on-exec
  }
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    if (childFd != STDIN_FILENO) dup2(devnull, STDIN_FILENO);
    if (childFd != STDOUT_FILENO) dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (devnull > STDERR_FILENO) close(devnull);
  }
  // Other pipes of this process must not stay open in this program.
  for (PopenRecord* r = gList; r != nullptr; r = r->next) {
    int fd = fileno(r->fp);
    if (fd > STDERR_FILENO) close(fd);
  }
  execv(path, argv);
  _exit(127);
}
}  // namespace

FILE* VLIBCProcPopenArgv(const char* path, const char* mode, char* const argv[]) {
  if (path == nullptr || mode == nullptr || argv == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // "r": the caller reads the child's stdout; "w": the caller writes the
  // child's stdin. An "e" may follow.
  const bool reading = mode[0] == 'r';
  if ((mode[0] != 'r' && mode[0] != 'w') || (mode[1] != '\0' && strcmp(mode + 1, "e") != 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_SYSTEM);
    return nullptr;
  }
  const int callerEnd = reading ? fds[0] : fds[1];
  const int childEnd = reading ? fds[1] : fds[0];
  const int childFd = reading ? STDOUT_FILENO : STDIN_FILENO;

  auto* rec = static_cast<PopenRecord*>(calloc(1, sizeof(PopenRecord)));
  if (rec == nullptr) {
    close(fds[0]);
    close(fds[1]);
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }

  ListLock();
  pid_t pid = fork();
  if (pid == 0) PopenChild(path, argv, childEnd, childFd);  // the lock was released by the fork handler
  rec->pid = pid;
  ListUnlock();

  close(childEnd);
  if (pid < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_FORK);
    close(callerEnd);
    free(rec);
    return nullptr;
  }
  // The caller's end keeps close-on-exec: no other program started later
  // inherits this pipe.
  FILE* fp = fdopen(callerEnd, reading ? "r" : "w");
  if (fp == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    close(callerEnd);
    free(rec);
    VLIBCChild(pid).Kill();
    return nullptr;
  }
  rec->fp = fp;
  {
    ListGuard lock;
    rec->next = gList;
    gList = rec;
  }
  return fp;
}

FILE* VLIBCProcPopen(const char* path, const char* mode, ...) {
  if (path == nullptr || mode == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  va_list ap;
  va_start(ap, mode);
  char** argv = VLIBCProcArgv(path, ap);
  va_end(ap);
  if (argv == nullptr) return nullptr;
  FILE* fp = VLIBCProcPopenArgv(path, mode, argv);
  free(argv);
  return fp;
}

int VLIBCProcPclose(FILE* stream) {
  if (stream == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  pid_t pid = -1;
  {
    ListGuard lock;
    for (PopenRecord** link = &gList; *link != nullptr; link = &(*link)->next) {
      if ((*link)->fp != stream) continue;
      PopenRecord* rec = *link;
      *link = rec->next;
      pid = rec->pid;
      fclose(rec->fp);
      free(rec);
      break;
    }
  }
  if (pid < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_PCLOSE);
    return -1;
  }
  int status = 0;
  if (VLIBCProcWait(pid, &status) < 0) {
    if (errno == ECHILD) return 0;
    VLIBC_SET_ERR(VLIBC_ERR_PCLOSE);
    return -1;
  }
  return status;
}
