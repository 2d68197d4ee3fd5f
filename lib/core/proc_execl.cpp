// Running a program with an argument list and waiting for its exit status.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

namespace {
// While alive, SIGCHLD lets children be waited for: a no-child-wait flag or
// an ignored SIGCHLD (which makes the kernel reap children at once and would
// hide the exit status) is lifted, and restored on destruction.
class ChildWaitable {
 public:
  ChildWaitable() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
    struct sigaction sa = saved_;
    if (sa.sa_handler == SIG_IGN && !(sa.sa_flags & SA_SIGINFO)) {
      sa.sa_handler = SIG_DFL;
      changed_ = true;
    }
    if (sa.sa_flags & SA_NOCLDWAIT) {
      sa.sa_flags &= ~SA_NOCLDWAIT;
      changed_ = true;
    }
    if (changed_ && sigaction(SIGCHLD, &sa, nullptr) != 0) changed_ = false;
  }
  ~ChildWaitable() {
    if (changed_) sigaction(SIGCHLD, &saved_, nullptr);
  }
  ChildWaitable(const ChildWaitable&) = delete;
  ChildWaitable& operator=(const ChildWaitable&) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

[[noreturn]] void ExecChild(const char* path, va_list ap) {
  va_list count;
  va_copy(count, ap);
  size_t n = 0;
  while (va_arg(count, const char*) != nullptr) ++n;
  va_end(count);

  auto** argv = static_cast<char**>(calloc(n + 2, sizeof(char*)));
  if (argv == nullptr) _exit(255);
  argv[0] = const_cast<char*>(path);
  for (size_t i = 1; i <= n; ++i) argv[i] = const_cast<char*>(va_arg(ap, const char*));
  argv[n + 1] = nullptr;
  execv(path, argv);
  _exit(255);
}

int ExeclV(const char* path, int flags, va_list ap) {
  if (path == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  ChildWaitable waitable;
  pid_t pid = VLIBCProcFork(flags);
  if (pid < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_CHILD);
    return -1;
  }
  if (pid == 0) ExecChild(path, ap);

  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == ECHILD) return 0;
    VLIBC_SET_ERR(VLIBC_ERR_CHILD);
    return -1;
  }
  if (!WIFEXITED(status)) {
    VLIBC_SET_ERR(VLIBC_ERR_CHILD);
    return -1;
  }
  return WEXITSTATUS(status);
}
}  // namespace

int VLIBCProcExecl(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int ret = ExeclV(path, flags, ap);
  va_end(ap);
  return ret;
}

int VLIBCProcExeclDefault(const char* path, ...) {
  va_list ap;
  va_start(ap, path);
  int ret = ExeclV(path, VLIBC_EXECL_DEFAULT_FLAGS, ap);
  va_end(ap);
  return ret;
}
