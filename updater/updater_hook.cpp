// Version hooks: the tables of this release and their runner. Every action
// runs in a child process of its own.
#include "updater/updater_hook.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "lib/core/proc_child.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_proc.h"
#include "updater/updater.h"

namespace {

constexpr char kVersionPath[] = "/etc.defaults/VERSION";

int NoAction() { return 0; }

}  // namespace

// Both tables of this release: one row for every build whose action does
// nothing and succeeds.
const UPDT_HOOK g_updtPreHooks[] = {
    {0, NoAction, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
const UPDT_HOOK g_updtPostHooks[] = {
    {0, NoAction, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

int UPDTForkAction(UPDT_HOOK_ACTION action) {
  if (action == nullptr) {
    ZLOG_ERR("bad parameter");
    return -1;
  }
  VLIBCChildWaitable waitable;
  const pid_t pid = VLIBCProcForkCloseIO();
  if (pid < 0) {
    ZLOG_ERR("fork failed");
    return -1;
  }
  if (pid == 0) {
    // No exit handlers, no flush of buffers inherited from the parent.
    _exit(action());
  }
  VLIBCChild child(pid);
  int status = 0;
  if (child.Wait(&status) != 0) {
    // The action's outcome is unknown: it cannot count as success.
    ZLOG_ERR("waitpid(%d) failed, errno=%m", static_cast<int>(pid));
    return -1;
  }
  return VLIBCProcExitCode(status, VLIBCSignalAs::kShellCode);
}

int UPDTExecHookRow(const UPDT_HOOK* row, unsigned int build) {
  if (row == nullptr) {
    ZLOG_ERR("bad parameter");
    return -1;
  }
  if (row->version != 0) {
    if (row->version < build) return 0;
    ZLOG_ERR("execute hook action for version: %d", static_cast<int>(row->version));
  }
  const int result = UPDTForkAction(row->action);
  if (result != 0) {
    ZLOG_ERR("failed to execute action: %d", static_cast<int>(row->version));
    return result;
  }
  return 0;
}

namespace {

// Build number of the running system: 0 when it cannot be read or is not a
// number; a number too big for 32 bits counts as the biggest build.
unsigned int RunningBuildNumber() {
  char szBuild[16] = {};
  if (VLIBCFileGetKeyValue(kVersionPath, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0) {
    ZLOG_ERR("Failed to get buildnum from %s", kVersionPath);
    szBuild[0] = '\0';
  }
  unsigned int build = 0;
  const char* end = szBuild + std::strlen(szBuild);
  const auto [ptr, ec] = std::from_chars(szBuild, end, build, 10);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) return UINT_MAX;
  if (ec != std::errc()) return 0;
  return build;
}

}  // namespace

int UPDTExecHookTable(const UPDT_HOOK* table, int pre) {
  if (table == nullptr) {
    ZLOG_ERR("bad parameter");
    return -1;
  }
  const unsigned int build = RunningBuildNumber();
  for (const UPDT_HOOK* row = table; row->action != nullptr; ++row) {
    const int result = UPDTExecHookRow(row, build);
    if (result == 0) continue;
    if (pre) {
      if (row->type == UPDT_HOOK_TYPE_HARD) {
        ZLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
        return result;
      }
    } else {
      ZLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(row->version), result);
    }
  }
  return 0;
}

int UPDTExecHooks(int pre) { return UPDTExecHookTable(pre ? g_updtPreHooks : g_updtPostHooks, pre); }

// -k pre / -k post: the answer of the hooks is the exit status.
int UPDTModeHooks(bool pre) { return UPDTExecHooks(pre ? 1 : 0); }
