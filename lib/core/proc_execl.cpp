// Running a program with an argument list and waiting for its exit status.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

#include "lib/core/proc_child.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

namespace {
// Runs only in the forked child. _exit skips the parent's atexit handlers and stdio buffers. 255
// marks a failed start and cannot be told apart from a real exit code of 255.
[[noreturn]] void ExecChild(const char* path, va_list ap) {
  char** argv = VLIBCProcArgv(path, ap);
  if (argv == nullptr) _exit(255);
  execv(path, argv);
  _exit(255);
}

int ExeclV(const char* path, int flags, va_list ap) {
  if (path == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Set up before the fork, so the child's status can be collected.
  VLIBCChildWaitable waitable;
  pid_t pid = VLIBCProcFork(flags);
  if (pid < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_CHILD);
    return -1;
  }
  // ExecChild never returns, so only the parent goes past this line.
  if (pid == 0) ExecChild(path, ap);

  VLIBCChild child(pid);
  int status = 0;
  if (child.Wait(&status) != 0) {
    // A child reaped elsewhere has lost its status and is reported as exit code 0.
    if (errno == ECHILD) return 0;
    VLIBC_SET_ERR(VLIBC_ERR_CHILD);
    return -1;
  }
  // A child ended by a signal gives -1 with VLIBC_ERR_CHILD.
  const int code = VLIBCProcExitCode(status, VLIBCSignalAs::kFailure);
  if (code < 0) VLIBC_SET_ERR(VLIBC_ERR_CHILD);
  return code;
}
}  // namespace

// The argument list must end with a null pointer. flags select how VLIBCProcFork prepares the
// child.
int VLIBCProcExecl(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int ret = ExeclV(path, flags, ap);
  va_end(ap);
  return ret;
}

// Same as VLIBCProcExecl with VLIBC_EXECL_DEFAULT_FLAGS.
int VLIBCProcExeclDefault(const char* path, ...) {
  va_list ap;
  va_start(ap, path);
  int ret = ExeclV(path, VLIBC_EXECL_DEFAULT_FLAGS, ap);
  va_end(ap);
  return ret;
}
