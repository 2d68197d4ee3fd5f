// Waiting for children, reading their wait status, owning them, and the
// shell command runner.
#include "lib/core/proc_child.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Passed to posix_spawn, so the shell gets this process's environment.
extern char** environ;

// Only EINTR causes a retry. Every other result, including 0 from WNOHANG, is returned as it is.
pid_t VLIBCProcWait(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t r = waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int VLIBCProcExitCode(int status, VLIBCSignalAs as) {
  // VLIBCProcShell reports failure as -1, so its result can be passed straight in.
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGTERM (15) gives 143 with kShellCode and -1 with kFailure.
  if (WIFSIGNALED(status)) return as == VLIBCSignalAs::kShellCode ? 128 + WTERMSIG(status) : -1;
  // Stopped or continued statuses are not an end of the child.
  return -1;
}

// A copy of ap counts the arguments, then the original ap is consumed. For ("/bin/ls", "-l",
// null), n=1 and argv is {"/bin/ls", "-l", null}. The strings themselves are not copied.
char** VLIBCProcArgv(const char* path, va_list ap) {
  va_list count;
  va_copy(count, ap);
  size_t n = 0;
  while (va_arg(count, const char*) != nullptr) ++n;
  va_end(count);
  auto** argv = static_cast<char**>(calloc(n + 2, sizeof(char*)));
  if (argv == nullptr) return nullptr;
  argv[0] = const_cast<char*>(path);
  for (size_t i = 1; i <= n; ++i) argv[i] = const_cast<char*>(va_arg(ap, const char*));
  argv[n + 1] = nullptr;
  return argv;
}

VLIBCChildWaitable::VLIBCChildWaitable() {
  // When the disposition cannot be read, nothing is changed and the destructor restores nothing.
  if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
  struct sigaction sa = saved_;
  // With SA_SIGINFO the handler field holds a function, never SIG_IGN.
  if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) {
    // With the default disposition, an ended child stays a zombie until it is waited for.
    sa.sa_handler = SIG_DFL;
    changed_ = true;
  }
  if (sa.sa_flags & SA_NOCLDWAIT) {
    sa.sa_flags &= ~SA_NOCLDWAIT;
    changed_ = true;
  }
  // When setting fails, changed_ is cleared, so the destructor does not "restore" what was never
  // altered.
  if (changed_ && sigaction(SIGCHLD, &sa, nullptr) != 0) changed_ = false;
}

VLIBCChildWaitable::~VLIBCChildWaitable() {
  if (changed_) sigaction(SIGCHLD, &saved_, nullptr);
}

// Killing also reaps, so a child still owned never outlives its owner.
VLIBCChild::~VLIBCChild() { Kill(); }

VLIBCChild::VLIBCChild(VLIBCChild&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

// A child this owner already holds is killed and reaped before the other one is taken over.
VLIBCChild& VLIBCChild::operator=(VLIBCChild&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

// SIGKILL cannot be caught, so the wait that follows returns. The process descriptor is closed
// even when no pid is owned.
void VLIBCChild::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    VLIBCProcWait(pid_, nullptr);
    pid_ = -1;
  }
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

// pid_ is dropped even when the wait fails, so the destructor never signals a pid that may have
// been reused.
int VLIBCChild::Wait(int* status) {
  if (pid_ <= 0) {
    errno = ECHILD;
    return -1;
  }
  const pid_t r = VLIBCProcWait(pid_, status);
  pid_ = -1;
  return r < 0 ? -1 : 0;
}

int VLIBCChild::TryReap(int* status) {
  if (pid_ <= 0) {
    errno = ECHILD;
    return -1;
  }
  const pid_t r = VLIBCProcWait(pid_, status, WNOHANG);
  // A child still running stays owned.
  if (r == 0) return 0;
  pid_ = -1;  // reaped, or nothing left to kill or reap
  return r < 0 ? -1 : 1;
}

void VLIBCChild::WaitAtMost(int ms) {
  if (pid_ <= 0) return;
#ifdef SYS_pidfd_open
  // The process descriptor is close-on-exec from the start.
  if (pidfd_ < 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
  // A pidfd becomes readable when the child ends. An end, a timeout or an interruption returns.
  // Any other poll failure falls through to the polling loop.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, ms) >= 0 || errno == EINTR) return;
  }
  // Without a process descriptor: look every 10 ms.
  for (int waited = 0; waited < ms; waited += 10) {
    siginfo_t si{};
    // WNOWAIT leaves the child for Wait or TryReap to reap. An error, such as the pid no longer
    // being a child, ends the wait.
    if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    // si_pid stays 0 while the child runs, because si starts zeroed.
    if (si.si_pid == pid_) return;
    // The time rounds up to whole steps: with ms=25, checks at 0, 10 and 20 lead to three sleeps,
    // about 30 ms.
    usleep(10000);
  }
}

int VLIBCProcShell(const std::string& cmd) {
  // cmd reaches the shell as a single argument. "sh" becomes the shell's argv[0].
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  // This lives until after the wait, so an ignored SIGCHLD cannot hide the status.
  VLIBCChildWaitable waitable;
  fflush(nullptr);  // buffered output must not be written twice
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. Any nonzero result maps to -1.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  VLIBCChild child(pid);
  int status = 0;
  if (child.Wait(&status) != 0) return -1;
  // The raw status: "exit 7" gives 7<<8 = 1792.
  return status;
}

int VLIBCProcShellCode(const std::string& cmd) {
  // "exit 3" gives 3. A program the shell cannot find gives 127.
  return VLIBCProcExitCode(VLIBCProcShell(cmd), VLIBCSignalAs::kShellCode);
}
