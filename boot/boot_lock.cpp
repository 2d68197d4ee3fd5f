// The boot lock and the mounts of the two boot partitions.
#include "boot/boot_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "boot/boot_util.h"
#include "lib/core/proc_child.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"
#include "lib/storage/zeto_fs.h"

namespace {

constexpr const char* kSource = "boot/boot_lock";

// What this process's lock-and-mount took, so that the release gives back
// exactly that: a wait that failed leaves nothing to give back, and an
// unmount without a mount of this process must not take the partition from
// under another holder.
struct BootHold {
  bool mounted = false;    // a ZETOBootPartAccess mode 1 succeeded
  bool lockHeld = false;   // ... and its ZETOBootLockWait succeeded
};
BootHold gHold;

union SemUn {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int SemOp(int semId, short delta) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  return semop(semId, &op, 1);
}

// Writes one byte of the install flag: "1" raises the count, "0" lowers it.
// 0 on success; 1 when the flag cannot be opened; 2 when the byte was not
// written.
int InstallFlagWrite(char byte) {
  VLIBCUniqueFd fd(open(ZETO_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return 1;
  if (VLIBCProcWrite(fd.get(), &byte, 1) < 1) return 2;
  return 0;
}

}  // namespace

int ZETOBootPartExist(void) { return 1; }

int ZETOBootSemGet(int* pSemId) {
  if (pSemId == nullptr) return 0;
  int semId = semget(ZETO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (semId >= 0) {
    SemUn arg;
    arg.val = 1;
    if (semctl(semId, 0, SETVAL, arg) < 0) return 0;
  } else if (errno == EEXIST) {
    semId = semget(ZETO_BOOT_SEM_KEY, 1, 0666);
  } else {
    return 0;
  }
  *pSemId = semId;
  return 1;
}

int ZETOBootSemUp(void) {
  int semId = -1;
  if (!ZETOBootSemGet(&semId)) {
    syslog(LOG_ERR, "ZETOBootSemGet fail\n");
    return 0;
  }
  if (SemOp(semId, 1) < 0) {
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    return 0;
  }
  return 1;
}

int ZETOBootLockWait(void) {
  int semId = -1;
  if (!ZETOBootSemGet(&semId)) {
    syslog(LOG_ERR, "ZETOBootSemGet fail\n");
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  int rc;
  do {
    rc = SemOp(semId, -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    syslog(LOG_ERR, "Wait fail");
    return 0;
  }
  if (ZETOBootPartExist() == 1) {
    int w = InstallFlagWrite('1');
    if (w == 1) {
      syslog(LOG_ERR, "%s(%d): failed to open %s", kSource, __LINE__, ZETO_INSTALL_FLAG);
      ZETOBootSemUp();
      return 0;
    }
    if (w == 2) {
      syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", kSource, __LINE__, ZETO_INSTALL_FLAG);
      ZETOBootSemUp();
      return 0;
    }
  }
  return 1;
}

int ZETOBootLockSignal(void) {
  int result = 1;
  if (ZETOBootPartExist() == 1) {
    int w = InstallFlagWrite('0');
    if (w == 1) {
      syslog(LOG_ERR, "%s(%d): failed to open %s", kSource, __LINE__, ZETO_INSTALL_FLAG);
      result = 0;
    } else if (w == 2) {
      syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", kSource, __LINE__, ZETO_INSTALL_FLAG);
      result = 0;
    }
  }
  if (ZETOBootSemUp() == 0) syslog(LOG_ERR, "Signal fail");
  return result;
}

namespace {

// A directory of this program that is not a link (in a directory others can
// write to, only its owner can replace it then).
bool OwnDirectory(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Takes away what a local user put at the mount point: a file, a link, a
// FIFO, or a directory of theirs (moved aside, not emptied).
void ClearPlantedMountPoint(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == geteuid())) return;
  int rc;
  if (!S_ISDIR(st.st_mode)) {
    rc = unlink(path);
  } else {
    rc = rmdir(path);
    if (rc != 0) {
      std::string aside = std::string(path) + ".XXXXXX";
      rc = mkdtemp(aside.data()) != nullptr ? rename(path, aside.c_str()) : -1;
    }
  }
  syslog(LOG_ERR, "%s(%d): %s was not a directory of the updater; %s", kSource, __LINE__, path,
         rc == 0 ? "removed it" : "could not remove it");
}

}  // namespace

int ZETOBootDevMount(const char* szDevPath, const char* szMountPoint) {
  if (szDevPath == nullptr || szMountPoint == nullptr) return -1;
  // The mount point is a directory of ours that is not a link, or nothing is
  // mounted: the partition must not land where a link points, and a file
  // put there must not keep it from being mounted.
  for (int attempt = 0;; ++attempt) {
    ClearPlantedMountPoint(szMountPoint);
    if (VLIBCProcExeclDefault("/bin/mkdir", "-p", szMountPoint, nullptr) != 0) {
      syslog(LOG_ERR, "%s(%d): failed to mkdir.", kSource, __LINE__);
      return -1;
    }
    if (OwnDirectory(szMountPoint)) break;
    if (attempt == 2) {
      syslog(LOG_ERR, "%s(%d): failed to mkdir.", kSource, __LINE__);
      return -1;
    }
  }
  if (mount(szDevPath, szMountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  if (mount(szDevPath, szMountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
  if (errno == EBUSY) return -1;
  syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kSource, __LINE__,
         szDevPath, szMountPoint, errno);
  return -1;
}

namespace {

// Whether a file system is mounted at the boot mount point (the kernel's
// mount table, read as every other mount test of the program reads it).
bool BootMountPointInUse() {
  FS_INFO* raw = nullptr;
  const int found = ZETOFSInfoGet(ZETO_BOOT_MNT, &raw);
  ZETOFSInfoFree(raw);
  return found >= 1;
}

// With the boot lock held, whatever is mounted at the mount point was left
// by a holder that died (the semaphore's undo gave its lock back, but the
// kernel keeps its mount): take it away so the partition can be mounted
// again. Bounded, for mounts stacked by several such holders.
void ClearStaleMounts() {
  for (int level = 0; level < 8; ++level) {
    if (!BootMountPointInUse()) return;
    if (umount(ZETO_BOOT_MNT) != 0) {
      syslog(LOG_ERR, "%s(%d): cannot remove the stale mount at %s (errno:%d)", kSource, __LINE__, ZETO_BOOT_MNT,
             errno);
      return;
    }
    syslog(LOG_ERR, "%s(%d): removed a stale mount at %s left by an earlier holder", kSource, __LINE__,
           ZETO_BOOT_MNT);
  }
}

}  // namespace

int ZETOBootPartAccess(const char* szDevPath, int mode) {
  if (szDevPath == nullptr) szDevPath = ZETO_BOOT_DEV;
  if (mode == 1) {
    if (gHold.mounted) {
      // A second hold would wait on our own semaphore for ever.
      syslog(LOG_ERR, "%s(%d): %s is already mounted by this process", kSource, __LINE__,
             ZETO_BOOT_MNT);
      return -1;
    }
    const bool locked = ZETOBootLockWait() == 1;
    if (locked) ClearStaleMounts();
    if (ZETOBootDevMount(szDevPath, ZETO_BOOT_MNT) == 0) {
      gHold.mounted = true;
      gHold.lockHeld = locked;
      return 0;
    }
    if (locked) ZETOBootLockSignal();
    return -1;
  }
  if (!gHold.mounted) return 0;
  // A descriptor that is being closed elsewhere can keep the mount busy for
  // a moment; give it a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (umount(ZETO_BOOT_MNT) == 0 || errno != EBUSY) break;
    usleep(200 * 1000);
  }
  gHold.mounted = false;
  if (gHold.lockHeld) {
    gHold.lockHeld = false;
    ZETOBootLockSignal();
  }
  return 0;
}

int ZETOBootMount(void) { return ZETOBootPartAccess(ZETO_BOOT_DEV, 1); }
int ZETOBootUnmount(void) { return ZETOBootPartAccess(ZETO_BOOT_DEV, 0); }
int ZETOFactoryMount(void) { return ZETOBootPartAccess(ZETO_FACTORY_DEV, 1); }
int ZETOFactoryUnmount(void) { return ZETOBootPartAccess(ZETO_FACTORY_DEV, 0); }

int UPDTBootFileRemove(const char* szName) {
  if (szName == nullptr) return -1;
  ZETOBootPartHold hold(ZETO_BOOT_DEV);
  if (!hold.ok()) {
    ZLOG_ERR("Failed to mount boot partition");
    return -1;
  }
  std::string path = zboot::Join(ZETO_BOOT_MNT, szName);
  if (path.size() > 4095) path.resize(4095);
  int result = 0;
  if (access(path.c_str(), F_OK) == 0) {
    const std::string cmd = "/bin/rm -f " + zboot::Q(path);
    const int raw = VLIBCProcShell(cmd);
    const int code = VLIBCProcExitCode(raw, VLIBCSignalAs::kShellCode);
    if (code != 0) {
      ZLOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), code);
      // The raw status is positive except when no shell could be run.
      result = raw > 0 ? raw : (127 << 8);
    }
  }
  hold.Release();
  return result;
}

int UPDTRootMount(const char* szDevPath) {
  if (szDevPath == nullptr) return -1;
  const std::string mkdirCmd = "/bin/mkdir -p " + zboot::Q(ZETO_ROOT_MNT) + " > /dev/null 2>&1";
  int code = VLIBCProcShellCode(mkdirCmd);
  if (code != 0) {
    ZLOG_ERR("fail to make directory :%s", ZETO_ROOT_MNT);
    return code;
  }
  FS_INFO* raw = nullptr;
  const int found = ZETOFSInfoGet(ZETO_ROOT_MNT, &raw);
  std::unique_ptr<FS_INFO, void (*)(FS_INFO*)> info(found >= 1 ? raw : nullptr, ZETOFSInfoFree);
  if (found < 1 && raw != nullptr) ZETOFSInfoFree(raw);
  if (info && strcmp(info->szDevice, szDevPath) == 0) {
    ZLOG_ERR("already mounted. dev=%s, path=%s", szDevPath, ZETO_ROOT_MNT);
    return 0;
  }
  const std::string mountCmd = "/bin/mount " + zboot::Q(szDevPath) + " " + zboot::Q(ZETO_ROOT_MNT);
  code = VLIBCProcShellCode(mountCmd);
  if (code != 0) {
    ZLOG_ERR("mount root partition failed. devPath=%s, path=%s", szDevPath, ZETO_ROOT_MNT);
  }
  return code;
}
