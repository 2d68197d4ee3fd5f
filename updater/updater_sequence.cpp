// The normal update run: analysis (A), boot partition (P), post-action (C),
// the rollback and the success and failure epilogues.
#include "updater/updater_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boot/boot_bios.h"
#include "boot/boot_cksum.h"
#include "boot/boot_factory.h"
#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "lib/core/scoped.h"
#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"
#include "updater/updater.h"
#include "updater/updater_exec.h"
#include "updater/updater_post.h"
#include "updater/updater_precheck.h"
#include "updater/updater_progress.h"
#include "updater/updater_reason.h"
#include "updater/updater_settings.h"
#include "updater/updater_util.h"

namespace {

// The longest path szPatchDir can hold with its terminator; longer paths are refused, not
// shortened.
constexpr std::size_t kPatchDirMax = sizeof g_updtSettings.szPatchDir - 1;  // 255
// Limits to which the factory destination and backup paths are cut.
constexpr std::size_t kFactoryDstMax = 127;
constexpr std::size_t kBackupPathMax = 4095;
// Prefix of the bootloader step's syslog lines.
constexpr char kStepBootLoader[] = "ZETORedBootUpdCheckAndApply";
// Removed from the boot partition before the flash update; any failed removal fails the analysis
// with 21.
const char* const kNetToolArchives[] = {"i211Tools.tgz", "i211-tools.txz", "realtek-r8168-pg-tools.txz"};

// Sleeps the whole interval: after a signal interrupts it, nanosleep has written the time left
// into left and the loop sleeps that again.
void SleepSeconds(int seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// One update run: Run calls PhaseA, then PhaseP unless the flash is skipped, then PhaseC, stopping
// at the first that answers false. A failing step calls Fail, which releases the boot partition
// and sets the code, the phase letter and whether a rollback is asked for; Run then decides on
// rollback and backup removal, changes back to the recorded directory and runs the success or
// failure epilogue.
class UpdateRun {
 public:
  int Run();

 private:
  // Each step answers true to go on; false after Fail().
  // The boot partition is given back first, as every failure after it was
  // mounted did by hand.
  bool Fail(int code, char letter, bool withRollback = false) {
    boot_.Release();
    code_ = code;
    phase_ = letter;
    withRollback_ = withRollback;
    return false;
  }
  bool RecordDirectory();
  bool EnterPatchDir(const std::string& dir);
  bool PhaseA();
  bool PreChecks();
  void RunManutil();
  bool PhaseP();
  bool BootLoaderScript();
  bool InstallAndVerify();
  bool FactoryAndBios();
  bool PhaseC();
  bool Rollback();
  void RemoveBackupDir();
  void SuccessEpilogue();
  int FailureEpilogue();

  VLIBCCwdKeeper recorded_;  // where the run started: changed back into at its end
  // The boot partition's mount under the boot lock, while the run needs it.
  ZETOBootPartHold boot_{ZETO_BOOT_DEV, std::defer_lock};
  // 0 until a failure; the failure epilogue writes -code_ as the progress value.
  int code_ = 0;
  char phase_ = UPDT_PHASE_ANALYSIS;
  bool withRollback_ = false;
  // Set when the flash is skipped; UPDTRollbackDue answers 0 while it is set.
  bool noRollback_ = false;
  bool skipFlash_ = false;
  bool noReturn_ = false;  // "." could not be opened: no change back
  UPDT_PATCH_INFO patch_{};
  // True only when UPDTPreUpdateCheck filled patch_; PhaseC passes null otherwise.
  bool patchRead_ = false;
  // Copied from g_zetoBootImageTable only when the boot partitions exist; otherwise it stays
  // zeroed.
  ZETO_BOOT_IMAGE table_[ZETO_BOOT_IMAGE_COUNT] = {};
};

// On failure noReturn_ keeps Run from changing back to a directory that was never recorded; the
// code is 1 in phase A.
bool UpdateRun::RecordDirectory() {
  if (recorded_.Record()) return true;
  int e = errno;
  ZLOG_ERR("fail to open current directory. errno=%d, %s", e, strerror(e));
  noReturn_ = true;
  return Fail(1, UPDT_PHASE_ANALYSIS);
}

// Enters dir and stores the absolute path of the current directory as the
// patch directory. A path that does not fit the setting is not entered: a
// shortened one would name another directory.
bool UpdateRun::EnterPatchDir(const std::string& dir) {
  if (dir.size() > kPatchDirMax || chdir(dir.c_str()) != 0) {
    // chdir was not tried for an overlong path, so errno is set to ENAMETOOLONG for the message.
    int e = dir.size() > kPatchDirMax ? ENAMETOOLONG : errno;
    ZLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
    return Fail(3, UPDT_PHASE_ANALYSIS);
  }
  char cwd[PATH_MAX] = {};
  // getcwd can be longer than dir: a relative dir under a deep start directory, so the absolute
  // path is checked against the limit again.
  if (getcwd(cwd, sizeof cwd) == nullptr || strlen(cwd) > kPatchDirMax) {
    int e = errno ? errno : ENAMETOOLONG;
    ZLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
    return Fail(3, UPDT_PHASE_ANALYSIS);
  }
  UPDTSettingsCopy(g_updtSettings.szPatchDir, sizeof g_updtSettings.szPatchDir, cwd);
  return true;
}

// A full update runs the pre-update check and reads the patch info; a small update checks only its
// uniqueness; a group update has no pre-check. Failures end phase A with the check's code or 12.
bool UpdateRun::PreChecks() {
  const UPDT_RUN_SETTINGS& s = g_updtSettings;
  if (!s.blSmallUpdate && !s.blGroupUpdate) {
    // Cleared so that strerror reports what the check set, not an older errno.
    errno = 0;
    int rc = UPDTPreUpdateCheck(s.blNetInstall ? 1 : 0, &patch_);
    int e = errno;
    if (rc != 0) {
      ZLOG_ERR("fail to analyze, error = %d, %s", rc, strerror(e));
      return Fail(rc, UPDT_PHASE_ANALYSIS);
    }
    patchRead_ = true;
  } else if (s.blSmallUpdate) {
    if (UPDTSmallUpdateUniqueCheck(s.szPatchDir) != 0) {
      ZLOG_ERR("fail to analyze smallupdate Unique");
      return Fail(12, UPDT_PHASE_ANALYSIS);
    }
  }
  return true;
}

// Runs the tool from the patch directory, if present, with the patch directory and volume as
// arguments; its failure is logged but does not fail the run.
void UpdateRun::RunManutil() {
  std::string tool = std::string(g_updtSettings.szPatchDir) + "/" UPDT_MANUTIL_NAME;
  if (tool.size() > kPatchDirMax) tool.resize(kPatchDirMax);
  if (!PathExists(tool)) return;
  ZLOG_ERR("%s exist, execute %s", tool.c_str(), tool.c_str());
  if (VLIBCProcExeclDefault(tool.c_str(), g_updtSettings.szPatchDir, g_updtSettings.szVolume, nullptr) != 0) {
    ZLOG_ERR("Fail to execute %s", tool.c_str());
  }
}

// The patch directory comes from the invoked path, or from the volume when that path has no slash.
// The skip marker sets noRollback_ and skipFlash_, so Run goes straight to PhaseC.
bool UpdateRun::PhaseA() {
  const UPDT_RUN_SETTINGS& s = g_updtSettings;
  const std::string dir = UPDTPatchDirDerive(s.szInvokedAs, s.szVolume);
  if (!EnterPatchDir(dir)) return false;
  if (!PreChecks()) return false;
  RunManutil();

  if (PathExists(UPDT_NOFLASH_MARKER)) {
    ZLOG_ERR("==== Skip flash update ====");
    noRollback_ = true;
    skipFlash_ = true;
    return true;
  }
  ZLOG_ERR("==== Start flash update ====");
  ZLOG_ERR("This is X86 platform");

  for (const char* name : kNetToolArchives) {
    if (UPDTBootFileRemove(name) < 0) return Fail(21, UPDT_PHASE_ANALYSIS);
  }
  if (ZETOBootPartExist() == 1) {
    // The copy must cover exactly the global table.
    static_assert(sizeof table_ == sizeof g_zetoBootImageTable);
    memcpy(table_, g_zetoBootImageTable, sizeof table_);
    ZLOG_ERR("The ZetoBoot partitions exist.");
  }
  return true;
}

// A missing script is no failure; a failing one ends phase P with 19.
bool UpdateRun::BootLoaderScript() {
  if (!PathExists(UPDT_BOOTLOADER_SCRIPT)) {
    syslog(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", kStepBootLoader, __LINE__,
           UPDT_BOOTLOADER_SCRIPT);
    return true;
  }
  // Quoting keeps the script path one word for the shell.
  const std::string cmd = "/bin/sh " + VLIBCShellQuote(UPDT_BOOTLOADER_SCRIPT);
  if (UPDTShellRun(cmd) < 0) {
    syslog(LOG_ERR, "%s(%d):Execute %s Error", kStepBootLoader, __LINE__, cmd.c_str());
    ZLOG_ERR("fail to check if the uboot update is needed");
    return Fail(19, UPDT_PHASE_BOOT);
  }
  return true;
}

// Up to UPDT_VERIFY_ROUNDS rounds of install then verify. A small update stops after a successful
// install without verifying; a group update fails at its first verify failure without rollback;
// others retry and, after the last round fails, fail with rollback. A failed install restores the
// images (except in group updates) and fails with 16.
bool UpdateRun::InstallAndVerify() {
  const UPDT_RUN_SETTINGS& s = g_updtSettings;
  for (int round = 0; round < UPDT_VERIFY_ROUNDS; ++round) {
    if (UPDTBootImageInstall(table_, ZETO_BOOT_IMAGE_COUNT, s.blSmallUpdate ? 1 : 0) != 0) {
      ZLOG_ERR("failed to install images");
      if (!s.blGroupUpdate) UPDTBootImageRestore(table_, ZETO_BOOT_IMAGE_COUNT);
      return Fail(16, UPDT_PHASE_BOOT);
    }
    UPDTSetProgress(UPDT_PHASE_BOOT, 60);
    if (s.blSmallUpdate) return true;

    // The partition is released and, after the pause, mounted again before ZETOBootVerifyPatch
    // reads the installed images.
    boot_.Release();
    SleepSeconds(UPDT_VERIFY_PAUSE_SECONDS);
    if (boot_.Mount() != 0) {
      ZLOG_ERR("fail to unlock boot partition");
      return Fail(21, UPDT_PHASE_BOOT);
    }
    if (ZETOBootVerifyPatch(ZETO_BOOT_MNT) == 0) return true;
    ZLOG_ERR("failed to verify images, retry %d", round);
    if (s.blGroupUpdate) return Fail(21, UPDT_PHASE_BOOT);
  }
  return Fail(21, UPDT_PHASE_BOOT, true);
}

bool UpdateRun::FactoryAndBios() {
  UPDTSetProgress(UPDT_PHASE_BOOT, 70);
  // A failed release is only logged; the factory and BIOS steps go on.
  if (boot_.Release() != 0) ZLOG_ERR("fail to lock boot partition");

  UPDTSetProgress(UPDT_PHASE_BOOT, 80);
  int groupFail = 0;
  int rc = UPDTFactoryUpgrade(&groupFail);
  // A group failure ends with the factory step's own code and no rollback.
  if (groupFail) return Fail(rc, UPDT_PHASE_BOOT);
  if (rc != 0) {
    ZLOG_ERR("fail to upgrade factory partition");
    return Fail(21, UPDT_PHASE_BOOT, true);
  }
  if (g_updtSettings.blGroupUpdate && PathExists(UPDT_FACTORY_MARKER)) {
    if (UPDTSpecialFactoryUpdate() != 0) return Fail(21, UPDT_PHASE_BOOT, true);
  }

  rc = UPDTBiosUpgrade();
  // -1 fails with rollback; 1 adds the 90 mark and a pause; any other value goes straight on to
  // 100.
  if (rc == -1) {
    ZLOG_ERR("fail to upgrade BIOS");
    return Fail(21, UPDT_PHASE_BOOT, true);
  }
  if (rc == 1) {
    UPDTSetProgress(UPDT_PHASE_BOOT, 90);
    SleepSeconds(UPDT_BIOS_PAUSE_SECONDS);
  }
  UPDTSetProgress(UPDT_PHASE_BOOT, 100);
  ZLOG_ERR("==== Finish flash update ====");
  noRollback_ = false;
  return true;
}

bool UpdateRun::PhaseP() {
  if (!RecordDirectory()) return false;
  // The patch directory is absolute by now: entering it again does not
  // depend on where the program was started from.
  if (!EnterPatchDir(g_updtSettings.szPatchDir)) return false;
  // A:10 then P:0 are written before the boot partition is touched.
  UPDTSetProgress(UPDT_PHASE_ANALYSIS, 10);
  UPDTSetProgress(UPDT_PHASE_BOOT, 0);

  if (!BootLoaderScript()) return false;

  if (boot_.Mount() != 0) {
    ZLOG_ERR("fail to unlock boot partition");
    return Fail(21, UPDT_PHASE_BOOT);
  }
  UPDTSetProgress(UPDT_PHASE_BOOT, 10);

  if (ZETOBootInitPatch(table_, ZETO_BOOT_IMAGE_COUNT) != 0) {
    ZLOG_ERR("fail to initialize patch info");
    return Fail(19, UPDT_PHASE_BOOT);
  }
  UPDTSetProgress(UPDT_PHASE_BOOT, 30);

  // Group updates take no backup, matching InstallAndVerify, which restores nothing for them.
  if (!g_updtSettings.blGroupUpdate && UPDTBootImageBackup(table_, ZETO_BOOT_IMAGE_COUNT) != 0) {
    ZLOG_ERR("failed to backup images");
    return Fail(15, UPDT_PHASE_BOOT);
  }
  UPDTSetProgress(UPDT_PHASE_BOOT, 40);

  if (!InstallAndVerify()) return false;
  return FactoryAndBios();
}

bool UpdateRun::PhaseC() {
  // A post-action failure ends phase C with its own code and asks for rollback.
  int rc = UPDTPostAction(patchRead_ ? &patch_ : nullptr);
  if (rc != 0) return Fail(rc, UPDT_PHASE_POST, true);
  return true;
}

// The rollback of a failure "with rollback". false when the boot partition
// could not be mounted: nothing more is undone or removed then.
bool UpdateRun::Rollback() {
  if (boot_.Mount() != 0) {
    ZLOG_ERR("fail to rollback flash (mount)");
    return false;
  }
  if (UPDTBiosRollback() == 0) ZLOG_ERR("fail to rollback bios");
  if (UPDTBootImageRestore(table_, ZETO_BOOT_IMAGE_COUNT) != 0) ZLOG_ERR("fail to rollback flash (restore)");
  if (boot_.Release() != 0) ZLOG_ERR("fail to rollback flash (unmount)");
  // Staged files are cleaned only after the restore and release were tried.
  UPDTCleanStagedFiles();
  return true;
}

void UpdateRun::RemoveBackupDir() {
  // The path is cut to 4095 characters; a failing rm is logged and the run goes on.
  std::string path = std::string(g_updtSettings.szVolume) + "/" ZETO_BOOT_BACKUP_DIR;
  if (path.size() > kBackupPathMax) path.resize(kBackupPathMax);
  int rc = VLIBCProcExeclDefault("/bin/rm", "-rf", path.c_str(), nullptr);
  if (rc != 0) ZLOG_ERR("fail to remove %s [%d]", path.c_str(), rc);
}

void UpdateRun::SuccessEpilogue() {
  // The setting chooses between the two done letters.
  phase_ = g_updtSettings.blSuccessS ? UPDT_PHASE_DONE_S : UPDT_PHASE_DONE;
  // The BIOS ROM this run replaced is no longer needed for a rollback.
  UPDTBiosCommit();
  // Success is reported for what is on the media: the staged archive, its
  // manifest, the package images and the System Migration copy included.
  sync();
  UPDTSetProgress(phase_, 0);
  static constexpr char kDone[] =
      "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
  ZLOG_ERR("%s", kDone);
  UPDTLog(kDone);
  RemoveBackupDir();
}

int UpdateRun::FailureEpilogue() {
  // Reasons are reset first, then the failure is logged; the progress value is the negated code,
  // so 21 in phase P gives "P:-21:".
  UPDTServiceReasonReset();
  char text[128];
  snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", code_);
  ZLOG_ERR("%s", text);
  UPDTLog(text);
  UPDTSetProgress(phase_, -code_);
  return code_;
}

int UpdateRun::Run() {
  // Without a recorded directory no phase runs at all.
  if (!RecordDirectory()) return FailureEpilogue();

  bool ok = PhaseA();
  if (ok && !skipFlash_) ok = PhaseP();
  if (ok) ok = PhaseC();

  if (ok) {
    SuccessEpilogue();
  } else if (withRollback_) {
    bool removeBackup = true;
    if (UPDTRollbackDue(noRollback_, g_updtSettings.blGroupUpdate)) removeBackup = Rollback();
    if (removeBackup) RemoveBackupDir();
  }
  // noReturn_ is set only when recording the directory failed, in Run or in PhaseP.
  if (noReturn_) {
    recorded_.Forget();
    return FailureEpilogue();
  }

  // A failed change back sets code 2, so the run ends in the failure epilogue even after the
  // success epilogue ran.
  if (!recorded_.ChangeBack()) {
    int e = errno;
    ZLOG_ERR("fail to change back to the recorded directory, errno = %d, %s", e, strerror(e));
    code_ = 2;
  }
  if (code_ == 0) {
    // The phase letter is written again with 0, e.g. "R:0:" after a success.
    UPDTSetProgress(phase_, 0);
    return 0;
  }
  return FailureEpilogue();
}

}  // namespace

// "/vol/upd/run" gives "/vol/upd"; "run" (no slash) gives the volume, "/" and the default
// subdirectory; a null invokedAs counts as no slash and a null volume as empty.
std::string UPDTPatchDirDerive(const char* invokedAs, const char* volume) {
  const std::string word = invokedAs ? invokedAs : "";
  const std::size_t slash = word.rfind('/');
  if (slash == std::string::npos) return std::string(volume ? volume : "") + "/" UPDT_PATCH_DEFAULT_SUBDIR;
  return word.substr(0, slash);
}

// 1 only when the flash was not skipped and the update is not a group update.
int UPDTRollbackDue(bool noRollback, bool groupUpdate) { return !noRollback && !groupUpdate ? 1 : 0; }

// Each attempt mounts the factory partition and copies three files with cp -af under
// ZETO_BOOT_MNT; the first failed copy ends that attempt. The partition is released after every
// attempt; 0 after a full copy, -1 after UPDT_SPECIAL_FACTORY_ATTEMPTS attempts all failed.
int UPDTSpecialFactoryUpdate() {
  struct Copy {
    const char* src;
    const char* dst;  // under the mounted factory partition
  };
  static constexpr Copy kCopies[] = {{"rd.gz", "rd.gz"}, {"zImage", "zImage"}, {"grub.conf", "EFI/boot/grub.conf"}};

  for (int attempt = 0; attempt < UPDT_SPECIAL_FACTORY_ATTEMPTS; ++attempt) {
    ZETOBootPartHold factory(ZETO_FACTORY_DEV, std::defer_lock);
    if (factory.Mount() != 0) {
      ZLOG_ERR("Failed to mount factory partition");
    } else {
      bool copied = true;
      for (const Copy& c : kCopies) {
        std::string dst = std::string(ZETO_BOOT_MNT "/") + c.dst;
        if (dst.size() > kFactoryDstMax) dst.resize(kFactoryDstMax);
        if (VLIBCProcExecl("/bin/cp", UPDT_EXECL_COPY_FLAGS, "-af", c.src, dst.c_str(), nullptr) != 0) {
          ZLOG_ERR("Failed to update %s on zetoboot1", c.src);
          copied = false;
          break;
        }
      }
      if (copied) {
        if (factory.Release() != 0) ZLOG_ERR("Failed to unlock factory partition");
        return 0;
      }
    }
    if (factory.Release() != 0) ZLOG_ERR("Failed to unlock factory partition");
    ZLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
  }
  ZLOG_ERR("fail to specially upgrade factory partition");
  return -1;
}

// A fresh UpdateRun per call, so no state of an earlier run carries over.
int UPDTRunUpdate() {
  UpdateRun run;
  return run.Run();
}
