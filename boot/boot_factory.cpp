// Boot loader, EFI startup script and flash image updater on the factory
// partition.
#include "boot/boot_factory.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot_cksum.h"
#include "boot/boot_lock.h"
#include "boot/boot_util.h"
#include "lib/core/proc_child.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "updater/updater_settings.h"

using zboot::Join;
using zboot::Q;

namespace {

// The patch files are relative names, looked up in the current directory; the EFI directory and
// the manifests are joined under ZETO_BOOT_MNT.
constexpr const char* kGrubFile = "ZetoBootLoader.efi";
constexpr const char* kGrubVerFile = "GRUB_VER";
constexpr const char* kGrubVerKey = "GRUB_VERSION";
constexpr const char* kStartupFile = "startup.nsh";
constexpr const char* kFvUpdateFile = "FvUpdateSpi.efi";
constexpr const char* kEfiDir = "EFI/boot/";
constexpr const char* kVersionFile = "/etc.defaults/VERSION";

bool Exists(const char* path) { return access(path, F_OK) == 0; }

int Run(const std::string& cmd) { return VLIBCProcShellCode(cmd); }

// The staging file where the selected manifest lines are gathered before they are copied onto the
// factory partition.
std::string LineFile() { return std::string("/tmp/") + ZETO_CKSUM_FILE + ".boot1"; }

// Installed GRUB version, read from the mounted factory partition.
int InstalledGrubVersion() {
  // Any failure answers ZETO_GRUB_VERSION_UNKNOWN_OLD. When the partition has no GRUB_VER, the
  // patch's copy is installed first, so the installed version then reads the same as the new one.
  ZETOBootPartHold hold(ZETO_FACTORY_DEV);
  if (!hold.ok()) {
    ZLOG_ERR("Failed to mount factory partition");
    return ZETO_GRUB_VERSION_UNKNOWN_OLD;
  }
  const std::string installed = Join(ZETO_BOOT_MNT, kGrubVerFile);
  if (!Exists(installed.c_str())) {
    ZLOG_ERR("GRUB version file %s does not exist", installed.c_str());
    if (!Exists(kGrubVerFile)) {
      ZLOG_ERR("new GRUB version file does not exist");
      return ZETO_GRUB_VERSION_UNKNOWN_OLD;
    }
    Run("cp -af " + Q(kGrubVerFile) + " " + Q(installed));
  }
  char buf[1024] = {0};
  // A result below 1 is treated as no value found.
  if (VLIBCFileGetKeyValue(installed.c_str(), kGrubVerKey, buf, sizeof buf, 0) < 1) {
    ZLOG_ERR("Failed to get old GRUB version");
    return ZETO_GRUB_VERSION_UNKNOWN_OLD;
  }
  return ZETOGrubVersionParse(buf, ZETO_GRUB_VERSION_UNKNOWN_OLD);
}

int NewGrubVersion() {
  if (!Exists(kGrubVerFile)) {
    ZLOG_ERR("GRUB version file does not exist");
    return ZETO_GRUB_VERSION_UNKNOWN_NEW;
  }
  char buf[1024] = {0};
  if (VLIBCFileGetKeyValue(kGrubVerFile, kGrubVerKey, buf, sizeof buf, 0) < 1) {
    ZLOG_ERR("Failed to get build number");
    return ZETO_GRUB_VERSION_UNKNOWN_NEW;
  }
  return ZETOGrubVersionParse(buf, ZETO_GRUB_VERSION_UNKNOWN_NEW);
}

// Collects the patch manifest's lines for name into the line file.
// 0, or grep's status (1 no line, 2 error).
int Collect(const char* name, bool append) {
  // With append false the line file is replaced, so a section starts with only its own line.
  return ZETOCksumSelectLines(ZETO_CKSUM_FILE, name, LineFile().c_str(), append);
}

}  // namespace

// Parses a leading decimal number; when there are no digits, or the value is outside 1..99, it
// answers fallback. For example, "7abc" gives 7, while "0" and "100" give fallback.
int ZETOGrubVersionParse(const char* szText, int fallback) {
  if (szText == nullptr) return fallback;
  char* end = nullptr;
  const long v = strtol(szText, &end, 10);
  if (end == szText) return fallback;
  return v >= 1 && v <= 99 ? (int)v : fallback;
}

int ZETOFvUpdateModel(const char* szHwVersion) {
  if (szHwVersion == nullptr) return 0;
  static const char* const kModels[] = {"AX310+", "AX310rp+", "AX620+", "AX620rp+"};
  for (const char* m : kModels) {
    // This is a prefix match: "AX620rp+" followed by anything counts, but "AX310" without "+" does
    // not.
    if (strncmp(szHwVersion, m, strlen(m)) == 0) return 1;
  }
  return 0;
}

ZETO_BOOT1_PLAN ZETOBootLoaderPlan(const ZETO_BOOT1_FACTS& f) {
  ZETO_BOOT1_PLAN plan{};
  // GRUB is rewritten on builds below the limit whatever the versions are; otherwise only when the
  // new version is higher.
  plan.blGrub = f.build < ZETO_GRUB_BUILD_LIMIT || f.installedGrub < f.newGrub;
  // A missing file makes the compared value equal the limit itself, which is not below it, so the
  // step is skipped.
  const int startupValue = f.blStartupFile ? f.build : ZETO_STARTUP_BUILD_LIMIT;
  plan.blStartup = startupValue < ZETO_STARTUP_BUILD_LIMIT;
  // The flash updater uses the same rule, and it also needs a listed model.
  const int fvValue =
      f.blFvUpdateFile && ZETOFvUpdateModel(f.szHwVersion) ? f.build : ZETO_FVUPDATE_BUILD_LIMIT;
  plan.blFvUpdate = fvValue < ZETO_FVUPDATE_BUILD_LIMIT;
  return plan;
}

// Returns 0 when nothing was done or the facts could not be gathered, and -1 when a manifest line
// could not be collected or a manifest copy failed. Otherwise it returns the ZETO_BOOT1_* bits of
// the steps done.
int UPDTBootLoaderUpgrade(void) {
  char hw[32];
  if (VLIBCHwVersionGet(hw, sizeof hw) != 0) {
    ZLOG_ERR("Failed to get HW version");
    return 0;
  }
  ZETO_BOOT1_FACTS facts{};
  facts.szHwVersion = hw;
  facts.blGrubFile = Exists(kGrubFile);
  if (!facts.blGrubFile) ZLOG_ERR("GRUB upgrade needed file does not exist");
  facts.blStartupFile = Exists(kStartupFile);
  if (!facts.blStartupFile) ZLOG_ERR("Efi startup script upgrade needed file does not exist");
  facts.blFvUpdateFile = Exists(kFvUpdateFile);
  if (!facts.blFvUpdateFile) ZLOG_ERR("Flash-image-updater upgrade needed file does not exist");

  char build[1024] = {0};
  if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 1) {
    ZLOG_ERR("Failed to get build number");
    return 0;
  }
  facts.build = (int)strtol(build, nullptr, 10);
  // Without a GRUB file, the installed version is not read from the partition.
  facts.installedGrub = facts.blGrubFile ? InstalledGrubVersion() : ZETO_GRUB_BUILD_LIMIT;
  facts.newGrub = NewGrubVersion();
  const ZETO_BOOT1_PLAN plan = ZETOBootLoaderPlan(facts);

  ZETOBootPartHold hold(ZETO_FACTORY_DEV);
  if (!hold.ok()) {
    ZLOG_ERR("Failed to mount factory partition");
    return 0;
  }
  const std::string lines = LineFile();
  int result = 0;
  int rc;

  if (plan.blGrub) {
    // A missing manifest line stops everything before the image is copied, so no image is
    // installed without its line.
    if ((rc = Collect(kGrubFile, false)) != 0) {
      ZLOG_ERR("Failed to get checksum, Error[%d]", rc);
      return -1;
    }
    Run("/bin/mkdir -p " + Q(Join(ZETO_BOOT_MNT, kEfiDir)));
    // A failed image copy leaves the old manifest and result 0, so the later steps still run.
    if ((rc = Run("/bin/cp -af " + Q(kGrubFile) + " " + Q(Join(ZETO_BOOT_MNT, kEfiDir)))) != 0) {
      ZLOG_ERR("Failed to update GRUB, Error[%d]", rc);
      result = 0;
    } else if ((rc = Run("/bin/cp -af " + Q(lines) + " " +
                         Q(std::string(ZETO_BOOT_MNT) + "/" + kEfiDir + ZETO_CKSUM_FILE))) != 0) {
      ZLOG_ERR("Failed to update checksum, Error[%d]", rc);
      result = -1;
    } else {
      // GRUB_VER is refreshed only after both the image and its manifest are in place.
      result = ZETO_BOOT1_GRUB;
      Run("cp -f " + Q(kGrubVerFile) + " " + Q(Join(ZETO_BOOT_MNT, kGrubVerFile)));
    }
  }

  bool startupWritten = false;
  if (plan.blStartup) {
    if ((rc = Collect(kStartupFile, false)) != 0) {
      ZLOG_ERR("Failed to get checksum, Error[%d]", rc);
      return -1;
    }
    if ((rc = Run("/bin/cp -af " + Q(kStartupFile) + " " + Q(ZETO_BOOT_MNT) + "/")) != 0) {
      ZLOG_ERR("Failed to update EFI startup script, Error[%d]", rc);
    } else if ((rc = Run("/bin/cp -af " + Q(lines) + " " +
                         Q(Join(ZETO_BOOT_MNT, ZETO_CKSUM_FILE)))) != 0) {
      ZLOG_ERR("Failed to update checksum, Error[%d]", rc);
      result = -1;
    } else {
      // If an earlier step left -1, the OR keeps -1.
      result |= ZETO_BOOT1_STARTUP;
      startupWritten = true;
    }
  }

  if (plan.blFvUpdate) {
    // After the startup script the top manifest lists both files.
    const bool append = startupWritten && result != -1;
    if ((rc = Collect(kFvUpdateFile, append)) != 0) {
      ZLOG_ERR("Failed to get checksum, Error[%d]", rc);
      return -1;
    }
    if ((rc = Run("/bin/cp -af " + Q(kFvUpdateFile) + " " + Q(ZETO_BOOT_MNT) + "/")) != 0) {
      ZLOG_ERR("Failed to update flash image updater, Error[%d]", rc);
      // A failed image copy returns before the manifest is touched, keeping the bits earned so
      // far.
      return result;
    }
    // The bit is set before the manifest copy; if that copy fails, -1 replaces every bit.
    result |= ZETO_BOOT1_FVUPDATE;
    if ((rc = Run("/bin/cp -af " + Q(lines) + " " + Q(Join(ZETO_BOOT_MNT, ZETO_CKSUM_FILE)))) != 0) {
      ZLOG_ERR("Failed to update checksum, Error[%d]", rc);
      result = -1;
    }
  }
  return result;
}

// Returns 0 on success or when there was nothing to do, and 21 for a null argument or a failed
// mount or verification. After five attempts it returns the last failure remembered.
int UPDTFactoryUpgrade(int* pblGroupFail) {
  if (pblGroupFail == nullptr) {
    ZLOG_ERR("Error parameter");
    return 21;
  }
  *pblGroupFail = 0;
  int remembered = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int r = UPDTBootLoaderUpgrade();
    // Result 0 means nothing changed, so there is nothing to verify.
    if (r == 0) return 0;
    if (r < 0) {
      ZLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
      remembered = r;
      continue;
    }
    ZETOBootPartHold hold(ZETO_FACTORY_DEV);
    if (!hold.ok()) {
      ZLOG_ERR("Failed to mount factory partition");
      remembered = 21;
      continue;
    }
    // The bits returned by the upgrade are the mask, so only the manifests it rewrote are
    // verified.
    const int verified = ZETOFactoryVerifyPatch(r);
    // The hold is released before the result is judged, so neither the return nor the next attempt
    // runs under it.
    hold.Release();
    if (verified == 0) return 0;
    ZLOG_ERR("failed to verify images, retry %d", attempt);
    remembered = 21;
    // In a group update, a verification failure ends the retries at once and is reported through
    // *pblGroupFail.
    if (g_updtSettings.blGroupUpdate) {
      *pblGroupFail = 1;
      return 21;
    }
  }
  return remembered;
}
