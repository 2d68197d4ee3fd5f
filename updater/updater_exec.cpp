// The driver's shell command runner and unmount helper.
#include "updater/updater_exec.h"

#include <syslog.h>

#include "lib/core/proc_child.h"
#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_error.h"
#include "updater/updater_settings.h"

namespace {
constexpr size_t kUmountLineMax = 1023;  // bytes of the command line
}  // namespace

int UPDTExecute(const char* cmd) {
  if (cmd == nullptr) return -1;
  const int status = VLIBCProcShell(cmd);
  // A command ended by a signal did not finish its work (a killed
  // decompressor leaves a truncated archive): that is a failure too. The
  // log names the raw status then, the exit code otherwise.
  const int code = VLIBCProcExitCode(status, VLIBCSignalAs::kFailure);
  if (code == 0) return 0;
  const int logged = (status != -1 && code == -1) ? status : code;
  syslog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, logged);
  return -1;
}

int UPDTShellRun(const std::string& cmd) { return VLIBCProcShell(cmd); }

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
  return VLIBCProcExitCode(VLIBCProcShell(cmd), VLIBCSignalAs::kFailure);
}
