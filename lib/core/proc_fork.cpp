// The fork primitive: the child is prepared according to a flag word.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

namespace {
// Puts /dev/null on descriptors 0, 1 and 2; nothing changes when it cannot
// be opened.
void NullStdio() {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
}
}  // namespace

pid_t VLIBCProcFork(int flags) {
  fflush(nullptr);  // buffered output must not be written twice
  pid_t pid = fork();
  if (pid < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_FORK);
    return -1;
  }
  if (pid > 0) return pid;

  if (flags & VLIBC_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
  if (flags & VLIBC_FORK_CLEAR_ENV) {
    const char* path = getenv("PATH");
    std::string saved = path ? path : "";
    const bool hadPath = path != nullptr;
    clearenv();
    if (hadPath) setenv("PATH", saved.c_str(), 1);
  }
  if (flags & VLIBC_FORK_CLOSE_LOCKS) VLIBCFileLockTableCloseAll();
  if (flags & VLIBC_FORK_NULL_STDIO) NullStdio();
  if (flags & VLIBC_FORK_NEW_SESSION) setsid();
  if (flags & VLIBC_FORK_CHDIR_ROOT) {
    if (chdir("/") != 0) {
      // Nothing sensible is left to do about it in the child.
    }
  }
  return 0;
}

pid_t VLIBCProcForkCloseIO() {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ZLOG_ERR("fork error, errno=%m");
    return -1;
  }
  if (pid == 0) NullStdio();
  return pid;
}
