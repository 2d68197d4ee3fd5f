// The single-purpose run modes: one job each, ended with its exit status.
// None writes a progress record or an update-log line of its own.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "boot/boot_bios.h"
#include "boot/boot_cksum.h"
#include "boot/boot_factory.h"
#include "boot/boot_lock.h"
#include "boot/disk/disk_sys_device_path_get.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "updater/updater.h"
#include "updater/updater_exec.h"
#include "updater/updater_modes.h"
#include "updater/updater_settings.h"
#include "updater/updater_soft_check.h"
#include "updater/updater_util.h"

namespace {

constexpr std::size_t kRecoverPathMax = 1023;
constexpr char kRecoverPatchDir[] = "/.zeto/patch";

// Enters the patch directory of -f and -b. false (logged) when it cannot.
bool PatchDirEnter(const char* dir) {
  if (dir == nullptr) dir = g_updtSettings.szPatchDir;
  if (chdir(dir) != 0) {
    int e = errno;
    ZLOG_ERR("fail to chdir, errno = %d, %s", e, strerror(e));
    return false;
  }
  return true;
}

// Rolls the BIOS step back. A failed upgrade never leaves a ROM of its own
// under the firmware's name (a copy goes to a side name first), so the boot
// partition need not be mounted: only the RC power half has work.
void BiosRollBack() {
  if (UPDTBiosRollback() == 0) ZLOG_ERR("fail to rollback bios");
}

}  // namespace

int UPDTBiosModeOutcome(int biosAnswer) {
  if (biosAnswer == 0 || biosAnswer == 1) return UPDT_BIOS_MODE_DONE;
  if (biosAnswer == -1) return UPDT_BIOS_MODE_FAILED;
  return UPDT_BIOS_MODE_COPY_FAILED;
}

int UPDTModeFactory(const char* dir) {
  if (!PatchDirEnter(dir)) return UPDT_MODE_EXIT_CHDIR;
  int groupFail = 0;
  return UPDTFactoryUpgrade(&groupFail);
}

int UPDTModeBios(const char* dir) {
  if (!PatchDirEnter(dir)) return UPDT_MODE_EXIT_CHDIR;
  const int answer = UPDTBiosUpgrade();
  const int outcome = UPDTBiosModeOutcome(answer);
  if (outcome == UPDT_BIOS_MODE_DONE) {
    if (answer == 1) UPDTBiosCommit();  // the replaced ROM is not needed any more
    return 0;
  }
  ZLOG_ERR("fail to upgrade BIOS");
  if (outcome == UPDT_BIOS_MODE_COPY_FAILED) {
    ZLOG_ERR("the BIOS ROM could not be placed on the boot partition, status %d", answer);
  }
  BiosRollBack();
  return UPDT_MODE_EXIT_UPGRADE;
}

int UPDTModeOnDisk() {
  // "/tmpRoot" is unmounted on every way out of the on-disk check.
  VLIBCUnmountGuard unmount(ZETO_ROOT_MNT, UPDTUmount);
  char devPath[32] = {};
  if (VLIBCDiskSysDevicePathGet(devPath, sizeof(devPath)) != 0 || UPDTRootMount(devPath) != 0) {
    ZLOG_ERR("fail to mount root partition at %s", ZETO_ROOT_MNT);
    return UPDT_MODE_EXIT_ROOT_MOUNT;
  }
  UPDT_SYS_INFO sys{};
  int err = 0;
  // A disk without an installed system is no obstacle.
  if (UPDTSysInfoGet(ZETO_ROOT_MNT, &sys, &err) != 0) return 0;
  UPDT_PATCH_INFO patch{};
  err = 0;
  if (UPDTPatchInfoGet(g_updtSettings.szVolume, &patch, &err) != 0) {
    return err != 0 ? err : UPDT_ERR_PATCH_VERSION;
  }
  err = 0;
  if (UPDTVersionCheck(&sys, &patch, 1, 1, &err) != 0) return err != 0 ? err : UPDT_ERR_BUILD_NOT_NEWER;
  return 0;
}

int UPDTModeRecover() {
  std::string path = std::string(g_updtSettings.szRecoverRoot) + kRecoverPatchDir;
  if (path.size() > kRecoverPathMax) path.resize(kRecoverPathMax);
  if (ZETOBootVerifyPatch(path.c_str()) != 0) {
    ZLOG_ERR("fail to verify recover patch at %s", path.c_str());
    return -1;
  }
  return 0;
}

int UPDTModeCompatibility() { return UPDTCompatibilitySoftCheck(); }
