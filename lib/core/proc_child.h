// Children of this process: the one wait, the one reading of a wait status,
// the owner that reaps a child on every path, and the shell command runner.
// Every place that starts a program and waits for it goes through these.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdarg>
#include <string>

// waitpid retried while a signal interrupts it: the pid, 0 (WNOHANG, still
// running) or -1 with errno.
pid_t VLIBCProcWait(pid_t pid, int* status, int options = 0);

// What a child ended by a signal reads as.
enum class VLIBCSignalAs {
  kFailure,    // -1: the run did not finish, its outcome is a failure
  kShellCode,  // 128 + signal, as a shell reports it (never reads as success)
};

// The exit code of a raw wait status: the child's exit code 0..255; for a
// child ended by a signal the answer `as` gives; -1 for -1 (the program was
// not started or not waited for) and for any other status.
int VLIBCProcExitCode(int status, VLIBCSignalAs as);

// The argument vector {path, the arguments of ap up to its null pointer,
// null} of a program started with a variadic list; null when memory runs
// out. Freed with free().
char** VLIBCProcArgv(const char* path, va_list ap);

// While it lives, children can be waited for: an ignored SIGCHLD or the
// no-child-wait flag (either makes the kernel reap children at once and hide
// their exit status) is lifted, and the old disposition comes back with it.
class VLIBCChildWaitable {
 public:
  VLIBCChildWaitable();
  ~VLIBCChildWaitable();
  VLIBCChildWaitable(const VLIBCChildWaitable&) = delete;
  VLIBCChildWaitable& operator=(const VLIBCChildWaitable&) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

// One child of this process. A child still owned when the owner goes away is
// killed (SIGKILL) and reaped: none is left running or as a zombie.
class VLIBCChild {
 public:
  VLIBCChild() = default;
  explicit VLIBCChild(pid_t pid) : pid_(pid > 0 ? pid : -1) {}
  ~VLIBCChild();
  VLIBCChild(VLIBCChild&& other) noexcept;
  VLIBCChild& operator=(VLIBCChild&& other) noexcept;
  VLIBCChild(const VLIBCChild&) = delete;
  VLIBCChild& operator=(const VLIBCChild&) = delete;

  pid_t pid() const { return pid_; }
  bool owned() const { return pid_ > 0; }

  // Waits for the end of the child: 0 with *status, or -1 with errno when it
  // cannot be waited for (ECHILD: reaped by someone else). The child is no
  // longer owned after either answer.
  int Wait(int* status);
  // Reaps the child if it has ended: 1 with *status, 0 still running, -1 it
  // cannot be waited for (no longer owned then).
  int TryReap(int* status);
  // Waits at most ms milliseconds for the child to end, without reaping it.
  void WaitAtMost(int ms);
  // Kills and reaps the child now (nothing when none is owned).
  void Kill();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;  // opened by WaitAtMost
};

// Runs a shell command line through "/bin/sh -c" and waits for it: the raw
// wait status, or -1 when the shell could not be started or waited for.
// Arguments made from paths or names must be quoted with VLIBCShellQuote.
int VLIBCProcShell(const std::string& cmd);

// VLIBCProcShell read as a shell reports it: the exit code, 128 + signal for
// a command ended by a signal, -1 when the shell did not run.
int VLIBCProcShellCode(const std::string& cmd);
