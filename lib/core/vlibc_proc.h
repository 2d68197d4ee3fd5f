// Process execution: a fork primitive with child set-up flags, running a
// program and waiting for it, and reading a program's output through a pipe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Flags of VLIBCProcFork / VLIBCProcExecl; all act in the child only.
enum : int {
  VLIBC_FORK_NULL_STDIO = 0x01,      // stdin, stdout, stderr on /dev/null
  VLIBC_FORK_CLOSE_LOCKS = 0x02,     // close the lock-table files
  VLIBC_FORK_CLEAR_ENV = 0x08,       // empty the environment except PATH
  VLIBC_FORK_CHDIR_ROOT = 0x10,      // working directory "/"
  VLIBC_FORK_NEW_SESSION = 0x20,     // leader of a new session
  VLIBC_FORK_RESET_PRIORITY = 0x80,  // nice value 0
};

// Flag set of VLIBCProcExeclDefault.
inline constexpr int VLIBC_EXECL_DEFAULT_FLAGS = VLIBC_FORK_RESET_PRIORITY | VLIBC_FORK_NEW_SESSION |
                                                 VLIBC_FORK_CHDIR_ROOT | VLIBC_FORK_CLEAR_ENV |
                                                 VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_NULL_STDIO;  // 0xBB

// Flushes all output streams and forks; the child is prepared by flags.
// Child pid in the caller, 0 in the child, -1 (0x9700) when fork fails.
pid_t VLIBCProcFork(int flags);

// Runs path with the arguments {path, args...} (the list ends with a null
// pointer; path is not repeated) and waits for it. Answers the exit status
// 0..255 (255 also when the program cannot be started), or -1 (0x2A00) when
// fork or wait fails or the child was ended by a signal.
int VLIBCProcExecl(const char* path, int flags, ...) __attribute__((sentinel));
// VLIBCProcExecl with VLIBC_EXECL_DEFAULT_FLAGS; up to four arguments and a null.
int VLIBCProcExeclDefault(const char* path, ...) __attribute__((sentinel));

// Plain fork with the child's standard streams on /dev/null.
pid_t VLIBCProcForkCloseIO();

// Runs path with {path, args..., null} and answers a stream reading its
// standard output (mode "r"); its stdin and stderr are /dev/null. Null on
// failure. Close it with VLIBCProcPclose only.
FILE* VLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
// The same with a complete argument vector (argv[0] included, null-terminated).
FILE* VLIBCProcPopenArgv(const char* path, const char* mode, char* const argv[]);
// Closes a stream of VLIBCProcPopen* and waits for its child: the raw wait
// status, 0 when the child was already reaped, -1 (0xE300) on failure.
int VLIBCProcPclose(FILE* stream);

// fgets retried on EINTR (up to 3 attempts); errno is left as on entry.
char* VLIBCProcFgets(char* buffer, int size, FILE* stream);
// One write retried on EINTR (up to 3 attempts); errno is left as on entry.
ssize_t VLIBCProcWrite(int fd, const void* data, size_t length);
