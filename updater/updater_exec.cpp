// The driver's shell command runner and unmount helper.
#include "updater/updater_exec.h"

#include <cstdlib>
#include <sys/wait.h>
#include <syslog.h>

#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_error.h"
#include "updater/updater_settings.h"

namespace {
constexpr size_t kUmountLineMax = 1023;  // bytes of the command line
}  // namespace

int UPDTExecute(const char* cmd) {
  if (cmd == nullptr) return -1;
  const int status = system(cmd);
  if (status == -1) {
    syslog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, -1);
    return -1;
  }
  // A command ended by a signal did not finish its work (a killed
  // decompressor leaves a truncated archive): that is a failure too.
  if (!WIFEXITED(status)) {
    syslog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, status);
    return -1;
  }
  const int code = WEXITSTATUS(status);
  if (code == 0) return 0;
  syslog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, code);
  return -1;
}

std::string UPDTUmountCmdBuild(const char* path, bool netInstall) {
  std::string cmd = netInstall ? "/bin/umount -f " : "/bin/umount -R ";
  cmd += VLIBCShellQuote(path ? path : "");
  return cmd;
}

int UPDTUmount(const char* path) {
  if (path == nullptr) return -1;
  const std::string cmd = UPDTUmountCmdBuild(path, g_updtSettings.blNetInstall);
  // A cut line would name another path: refuse it instead.
  if (cmd.size() > kUmountLineMax) {
    ZLOG_ERR("umount path too long: %.64s...", path);
    return -1;
  }
  const int status = system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
