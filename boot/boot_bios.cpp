// BIOS upgrade and rollback, and the command channel to the
// power-management hardware.
#include "boot/boot_bios.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot_factory.h"
#include "boot/boot_lock.h"
#include "boot/boot_util.h"
#include "boot/external/external_hw_revision_get.h"
#include "lib/core/proc_child.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_proc.h"

using zboot::Join;
using zboot::Q;

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";
// The ROM is written under this name first and renamed into place, so the
// firmware never finds a part-written "bios.ROM".
constexpr const char* kRomPartial = "bios.ROM.partial";

// access() follows links, so a link whose target is gone counts as absent.
bool Exists(const char* path) { return access(path, F_OK) == 0; }

// What this process did to the ROM on the boot partition.
enum class RomPlaced { None, OverNothing, OldKept };
// Shared by UPDTBiosUpgrade, UPDTBiosRollback, UPDTBiosCommit and UPDTBiosPlaced. It leaves None
// only after the new ROM has been renamed into place, and it returns to None only when a rollback
// or commit has dealt with that ROM.
RomPlaced gRomPlaced = RomPlaced::None;

// The RC power setting: 1 read into buf, 0 not available.
bool RcPowerSetting(char (&buf)[16]) {
  // Zeroing first keeps buf a terminated string whatever the lookup leaves in it; any answer below
  // 1 counts as not available.
  memset(buf, 0, sizeof buf);
  return VLIBCFileGetKeyValue(ZETO_SETTINGS_CONF, ZETO_RCPOWER_KEY, buf, sizeof buf, 0) >= 1;
}

}  // namespace

// The r2 ROM is chosen only when the revision reader succeeded and its text is exactly "r2". For
// such a board bios.ROM is no fallback: without bios_r2.ROM the answer is null. Any other board,
// including one whose revision could not be read (revResult -1 with text "r2"), takes bios.ROM, or
// null when that file is missing.
const char* ZETOBiosRomSelect(int revResult, const char* szRev, int blR2Exists, int blRomExists,
                              int* pblR2Missing) {
  int r2Missing = 0;
  const char* rom = ZETO_BIOS_ROM;
  if (revResult == 0 && szRev != nullptr && strcmp(szRev, "r2") == 0) {
    if (!blR2Exists) {
      r2Missing = 1;
      rom = nullptr;
    } else {
      rom = ZETO_BIOS_ROM_R2;
    }
  } else if (!blRomExists) {
    rom = nullptr;
  }
  // The out flag is optional, and it is set to 1 only for an r2 board whose file is missing.
  if (pblR2Missing != nullptr) *pblR2Missing = r2Missing;
  return rom;
}

// A model query answering 2 gets the lower limit with RC power left alone; any other answer,
// including a failed ioctl's -1, gets the higher limit and RC power on. A hardware version
// starting with "BX840+" raises the limit but keeps the RC choice. Example: query 2, "BX840+",
// build 3000 gives limit 3761, an upgrade, and no RC power.
ZETO_BIOS_PLAN ZETOBiosPlan(int queryAnswer, const char* szHwVersion, int build) {
  ZETO_BIOS_PLAN plan{};
  if (queryAnswer == 2) {
    plan.limit = ZETO_BIOS_LIMIT_QUERY2;
    plan.blRcPowerOn = 0;
  } else {
    plan.limit = ZETO_BIOS_LIMIT;
    plan.blRcPowerOn = 1;
  }
  if (szHwVersion != nullptr && strncmp(szHwVersion, "BX840+", 6) == 0) plan.limit = ZETO_BIOS_LIMIT;
  // The comparison is strict: build 3761 against limit 3761 means no upgrade.
  plan.blUpgrade = build < plan.limit;
  return plan;
}

// The whole record is cleared first, so no earlier bytes survive. At most min(len, 127) bytes are
// copied, fewer when data ends sooner. len is stored as given, even 200.
void ZETOHwCmdFill(ZETO_HW_CMD* pCmd, int code, int len, const char* data) {
  memset(pCmd, 0, sizeof *pCmd);
  pCmd->code = code;
  pCmd->len = len;
  if (len > 0 && data != nullptr) {
    const size_t n = len < 127 ? (size_t)len : 127;
    memcpy(pCmd->data, data, strnlen(data, n));
  }
  pCmd->data[127] = 0;
}

// Only the two RC power codes have a serial form, one byte each.
const char* ZETOHwCmdSerialBytes(int code) {
  switch (code) {
    case ZETO_HW_CMD_RCPOWER_ON:
      return "q";
    case ZETO_HW_CMD_RCPOWER_OFF:
      return "p";
    default:
      return nullptr;
  }
}

int VLIBCBiosOpen(void) { return open(ZETO_BIOS_DEV, O_RDWR | O_CLOEXEC); }

// A null data with a non-zero len is refused before any device is opened. A negative len answers 0
// on either path without sending anything.
int VLIBCHwCommandSend(int code, int len, const char* data) {
  if (len != 0 && data == nullptr) return -1;
  // Models without "uart2" go through the ioctl, and its return value is the answer.
  if (VLIBCSupportUart2() == 0) {
    if (len < 0) return 0;
    ZETO_HW_CMD cmd;
    ZETOHwCmdFill(&cmd, code, len, data);
    VLIBCUniqueFd fd(VLIBCBiosOpen());
    if (!fd.ok()) return -1;
    return ioctl(fd.get(), ZETO_BIOS_IOC_CMD, &cmd);
  }
  if (len < 0) return 0;
  // The serial path ignores len and data and sends only the code's byte.
  const char* bytes = ZETOHwCmdSerialBytes(code);
  if (bytes == nullptr) return -1;
  VLIBCUniqueFd fd(open(ZETO_UART2_DEV, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
    return -1;
  }
  if (VLIBCSerialSetup(fd.get()) != 0) return -1;
  if (VLIBCProcWrite(fd.get(), bytes, strlen(bytes)) < 1) {
    syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
    return -1;
  }
  return 0;
}

// All the checks come before the boot partition is mounted: ROM file, build number, hardware
// version and model query. An up-to-date build returns 0 without mounting. The ROM names are bare
// names, so both the existence checks and the copy look for the source in the current working
// directory.
int UPDTBiosUpgrade(void) {
  char rev[4] = {0};
  const int revRc = VLIBCHwRevisionGet(rev, sizeof rev);
  // With the reader's failure code passed on, the selector ignores rev and takes bios.ROM.
  if (revRc != 0) {
    ZLOG_ERR("find no hw revision file, assuming the first revision.");
    rev[0] = '\0';
  }
  int r2Missing = 0;
  const char* rom =
      ZETOBiosRomSelect(revRc, rev, Exists(ZETO_BIOS_ROM_R2), Exists(ZETO_BIOS_ROM), &r2Missing);
  if (rom == nullptr) {
    if (r2Missing) {
      ZLOG_ERR("BIOS upgrade needed file is not exist");
    } else {
      ZLOG_ERR("Bios upgrade needed file does not existed");
    }
    return -1;
  }
  char build[16] = {0};
  if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 1) {
    ZLOG_ERR("Failed to get build number");
    return -1;
  }
  char hw[32];
  if (VLIBCHwVersionGet(hw, sizeof hw) != 0) {
    ZLOG_ERR("Failed to get HW version");
    return -1;
  }
  VLIBCUniqueFd bios(VLIBCBiosOpen());
  if (!bios.ok()) {
    ZLOG_ERR("Read zetobios fail!");
    return -1;
  }
  // The query's answer goes to the plan unchecked; a failed ioctl gives -1, which the plan treats
  // like any answer other than 2.
  const int query = ioctl(bios.get(), ZETO_BIOS_IOC_MODEL, nullptr);
  const ZETO_BIOS_PLAN plan = ZETOBiosPlan(query, hw, (int)strtol(build, nullptr, 10));
  if (!plan.blUpgrade) {
    ZLOG_ERR("BIOS is up to date");
    return 0;
  }
  ZETOBootPartHold hold(ZETO_BOOT_DEV);
  if (!hold.ok()) {
    ZLOG_ERR("Failed to mount boot partition");
    return -1;
  }
  int answer = 1;
  const std::string partial = Join(ZETO_BOOT_MNT, kRomPartial);
  const std::string target = Join(ZETO_BOOT_MNT, ZETO_BIOS_ROM);
  const std::string old = Join(ZETO_BOOT_MNT, ZETO_BIOS_ROM_OLD);
  // What an earlier run left beside the ROM goes first: the space is needed.
  unlink(old.c_str());
  unlink(partial.c_str());
  // The copy goes to the partial name on the mounted partition; its exit status decides whether
  // placing starts at all.
  const int raw = VLIBCProcShell("/bin/cp -af " + Q(rom) + " " + Q(partial));
  const int code = VLIBCProcExitCode(raw, VLIBCSignalAs::kShellCode);
  bool placed = false;
  bool oldKept = false;
  if (code == 0) {
    // The ROM that is there stays reachable as "bios.ROM.old" (a second
    // name for the same file where the file system has links) until the
    // run ends, so that a rollback can put it back.
    if (Exists(target.c_str())) {
      // link() is tried first, so bios.ROM never disappears before the new ROM replaces it. Only
      // where linking fails is the old ROM renamed aside, which leaves a moment with no bios.ROM.
      oldKept = link(target.c_str(), old.c_str()) == 0 || rename(target.c_str(), old.c_str()) == 0;
    }
    // An existing ROM that could not be kept blocks the placing. The rename then swaps the new ROM
    // in over the name in one step.
    if ((oldKept || !Exists(target.c_str())) && rename(partial.c_str(), target.c_str()) == 0) {
      placed = true;
    } else if (oldKept && !Exists(target.c_str())) {
      rename(old.c_str(), target.c_str());  // the old ROM back under its name
      oldKept = false;
    }
  }
  if (placed) {
    // The kind of placing tells the rollback what to undo. sync() puts the new ROM on the medium
    // before the run goes on.
    gRomPlaced = oldKept ? RomPlaced::OldKept : RomPlaced::OverNothing;
    sync();
  } else {
    unlink(partial.c_str());
    ZLOG_ERR("Failed to move bios rom, Err[%d]", code != 0 ? code : errno);
    // The copy's raw wait status is returned when positive (cp exiting 1 gives 256). When the copy
    // succeeded but the rename failed, raw is 0, so 127 << 8 is returned instead.
    answer = raw > 0 ? raw : (127 << 8);
  }
  ZLOG_ERR("Current HW Revision=%s", rev);

  // RC power is switched on only when the setting reads "no". The marker is touched only after the
  // command succeeded.
  if (plan.blRcPowerOn) {
    ZLOG_ERR("Enable RC Power");
    char setting[16];
    if (!RcPowerSetting(setting)) {
      ZLOG_ERR("Failed to get RCPower status...");
    } else if (strcmp(setting, "no") == 0) {
      ZLOG_ERR("Set RCpower on");
      if (VLIBCHwCommandSend(ZETO_HW_CMD_RCPOWER_ON, 0, nullptr) < 0) {
        ZLOG_ERR("Failed to set RCPower to on");
      } else if (VLIBCFileTouch(ZETO_RCPOWER_MARKER) != 0) {
        ZLOG_ERR("Fail to touch file for enable RCPower");
      }
    }
  }
  // A failed release is only logged; the answer stays what the placing gave.
  if (hold.Release() == 0) {
    ZLOG_ERR("BIOS upgrade finished!");
  } else {
    ZLOG_ERR("Failed to unlock boot partition");
  }
  return answer;
}

int UPDTBiosRollback(void) {
  // RC power: back off where the setting says off, then the marker.
  bool rcOk = true;
  ZLOG_ERR("Recover the RCpower setting");
  char setting[16];
  if (!RcPowerSetting(setting)) {
    ZLOG_ERR("Failed to get RCPower status...");
    rcOk = false;
  } else {
    if (strcmp(setting, "no") == 0) {
      if (VLIBCHwCommandSend(ZETO_HW_CMD_RCPOWER_OFF, 0, nullptr) < 0) {
        ZLOG_ERR("Failed to set RCPower off");
        rcOk = false;
      } else {
        ZLOG_ERR("Set RCPower off");
      }
    }
    // When the off command failed, the marker stays, so a later rollback tries again. ENOENT is
    // accepted because the upgrade may never have touched the marker.
    if (rcOk && unlink(ZETO_RCPOWER_MARKER) != 0 && errno != ENOENT) {
      ZLOG_ERR("Can't remove %s", ZETO_RCPOWER_MARKER);
      rcOk = false;
    }
  }
  // The ROM this process placed goes back whatever the RC power half gave;
  // a ROM it did not place (an earlier update's, or none at all) stays.
  bool romOk = true;
  const std::string target = Join(ZETO_BOOT_MNT, ZETO_BIOS_ROM);
  const std::string old = Join(ZETO_BOOT_MNT, ZETO_BIOS_ROM_OLD);
  // Renaming the kept ROM over bios.ROM restores it and drops the new one in one step. The state
  // is cleared only on success, so a repeated rollback retries.
  if (gRomPlaced == RomPlaced::OldKept) {
    ZLOG_ERR("Restore the previous bios ROM");
    if (rename(old.c_str(), target.c_str()) != 0) {
      ZLOG_ERR("Fail to restore the previous bios ROM [%m]");
      romOk = false;
    } else {
      gRomPlaced = RomPlaced::None;
      sync();
    }
  } else if (gRomPlaced == RomPlaced::OverNothing) {
    ZLOG_ERR("Remove new bios ROM");
    const int raw = VLIBCProcShell("/bin/rm -f " + Q(target));
    // A shell that did not start (-1) and a non-zero rm exit both count as failure and keep the
    // state.
    if (raw == -1 || VLIBCProcExitCode(raw, VLIBCSignalAs::kShellCode) != 0) {
      ZLOG_ERR("Fail to remove new bios ROM");
      romOk = false;
    } else {
      gRomPlaced = RomPlaced::None;
    }
  } else {
    ZLOG(LOG_INFO, "No new bios ROM was placed, nothing to remove");
  }
  return rcOk && romOk ? 1 : 0;
}

// Only a kept old ROM needs work. Every other state is cleared and answers 0 without mounting.
int UPDTBiosCommit(void) {
  if (gRomPlaced != RomPlaced::OldKept) {
    gRomPlaced = RomPlaced::None;
    return 0;
  }
  ZETOBootPartHold hold(ZETO_BOOT_DEV);
  if (!hold.ok()) {
    ZLOG_ERR("Failed to mount boot partition");
    return -1;
  }
  const std::string old = Join(ZETO_BOOT_MNT, ZETO_BIOS_ROM_OLD);
  int rc = 0;
  if (unlink(old.c_str()) != 0 && errno != ENOENT) {
    ZLOG_ERR("Fail to remove %s [%m]", old.c_str());
    rc = -1;
  }
  hold.Release();
  // The state is cleared even when the unlink failed, so a later rollback no longer restores
  // anything.
  gRomPlaced = RomPlaced::None;
  return rc;
}

// The numbers mirror RomPlaced for callers outside this file.
int UPDTBiosPlaced(void) {
  switch (gRomPlaced) {
    case RomPlaced::OverNothing:
      return 1;
    case RomPlaced::OldKept:
      return 2;
    default:
      return 0;
  }
}
