// The driver's shell command runner, its unmount helper and the flag sets it
// starts programs with.
#pragma once

#include <string>

#include "lib/core/vlibc_proc.h"

// Default flags (VLIBCProcExeclDefault): updater_manutil, "/bin/rm -rf",
// "/bin/sh" scripts. The child starts in "/": pass absolute paths.
inline constexpr int UPDT_EXECL_DEFAULT_FLAGS = VLIBC_FORK_RESET_PRIORITY | VLIBC_FORK_NEW_SESSION |
                                                VLIBC_FORK_CHDIR_ROOT | VLIBC_FORK_CLEAR_ENV |
                                                VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_NULL_STDIO;  // 0xbb
// Silent copy flags (VLIBCProcExecl of "/bin/cp"): the same without the
// change to "/".
inline constexpr int UPDT_EXECL_COPY_FLAGS = UPDT_EXECL_DEFAULT_FLAGS & ~VLIBC_FORK_CHDIR_ROOT;  // 0xab
static_assert(UPDT_EXECL_DEFAULT_FLAGS == 0xbb && UPDT_EXECL_COPY_FLAGS == 0xab);

// Runs one shell command line. 0 when it ran to a normal end with exit
// status 0; -1 otherwise (null line, shell not started, non-zero exit status,
// ended by a signal), logged with the line. Arguments made from paths or
// names must be quoted with VLIBCShellQuote.
int UPDTExecute(const char* cmd);

// Runs cmd through "/bin/sh -c". -1 when the shell could not be started (or
// waited for); otherwise the raw wait status.
int UPDTShellRun(const std::string& cmd);

// Unmounts path: "/bin/umount -f <path>" in network-install mode, else
// "/bin/umount -R <path>" (path quoted). Answers the command's exit status.
int UPDTUmount(const char* path);

// The command line UPDTUmount runs for path in the given mode.
std::string UPDTUmountCmdBuild(const char* path, bool netInstall);
