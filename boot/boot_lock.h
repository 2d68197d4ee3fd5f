// Boot device access and the boot lock.
//
// The factory partition ("/dev/zetoboot1") and the boot partition
// ("/dev/zetoboot2") are shared with the other programs of the appliance.
// Every access goes through the boot lock: a System V semaphore (one holder
// at a time, SEM_UNDO) plus a reference count kept in the kernel's install
// flag. Both partitions are mounted at the one boot mount point, so a process
// holds at most one of them at a time.
#pragma once

#define ZETO_BOOT_DEV "/dev/zetoboot2"
#define ZETO_FACTORY_DEV "/dev/zetoboot1"
#define ZETO_BOOT_MNT "/tmp/bootmnt"
#define ZETO_ROOT_MNT "/tmpRoot"
#define ZETO_INSTALL_FLAG "/proc/sys/kernel/zeto_install_flag"
#define ZETO_BOOT_SEM_KEY 0x55750220

// 1: this platform keeps its boot images on the zetoboot partitions.
int ZETOBootPartExist(void);

// Finds or creates the semaphore set (created with value 1) and stores its
// identifier in *pSemId. 1 on success, 0 on failure (also for a null pointer).
int ZETOBootSemGet(int* pSemId);

// One up-operation on the boot semaphore. 1 on success, 0 on failure.
int ZETOBootSemUp(void);

// Takes the semaphore (blocking), then raises the install-flag count.
// 1 on success, 0 on failure (nothing is held then).
int ZETOBootLockWait(void);

// Lowers the install-flag count, then gives the semaphore back.
// 1 on success, 0 when the count could not be lowered (the semaphore is
// released all the same).
int ZETOBootLockSignal(void);

// Creates the mount point and mounts the device there, ext2 then vfat,
// MS_SILENT. EBUSY fails silently. 0 or -1.
int ZETOBootDevMount(const char* szDevPath, const char* szMountPoint);

// mode 1: take the boot lock and mount the device (null: "/dev/zetoboot2")
// at "/tmp/bootmnt"; 0 or -1 (a failed mount leaves nothing held). With the
// lock taken, a mount already at "/tmp/bootmnt" can only be left over from a
// holder that died without unmounting: it is removed first.
// other modes: unmount "/tmp/bootmnt" and release the boot lock; always 0.
// The release only gives back what this process's mount took: after a wait
// that failed (the mount went ahead unlocked) no count is lowered and no
// up-operation is made, and without a mount of this process nothing is
// unmounted.
int ZETOBootPartAccess(const char* szDevPath, int mode);

int ZETOBootMount(void);       // "/dev/zetoboot2", mode 1
int ZETOBootUnmount(void);     // "/dev/zetoboot2", mode 0
int ZETOFactoryMount(void);    // "/dev/zetoboot1", mode 1
int ZETOFactoryUnmount(void);  // "/dev/zetoboot1", mode 0

// Removes szName from the top directory of the boot partition (mounting and
// unmounting it). 0 when gone (also when never there), -1 when the partition
// could not be mounted, the positive raw status of the removal command when
// it failed.
int UPDTBootFileRemove(const char* szName);

// Mounts szDevPath at "/tmpRoot". 0 on success (also when that device is
// already mounted there), otherwise a non-zero status.
int UPDTRootMount(const char* szDevPath);

#ifdef __cplusplus
#include <mutex>

// Scoped hold of one partition: mounts on construction (or on Mount()),
// unmounts (and releases the lock) on Release() or on destruction when the
// mount succeeded. Every mount it made is undone exactly once.
class ZETOBootPartHold {
 public:
  explicit ZETOBootPartHold(const char* szDevPath) : dev_(szDevPath) {
    ok_ = ZETOBootPartAccess(dev_, 1) == 0;
  }
  // Holds nothing until Mount().
  ZETOBootPartHold(const char* szDevPath, std::defer_lock_t) : dev_(szDevPath) {}
  ~ZETOBootPartHold() { Release(); }
  ZETOBootPartHold(const ZETOBootPartHold&) = delete;
  ZETOBootPartHold& operator=(const ZETOBootPartHold&) = delete;
  bool ok() const { return ok_; }
  // Mounts (taking the lock) unless held already: ZETOBootPartAccess's
  // answer, 0 when already held.
  int Mount() {
    if (ok_) return 0;
    const int rc = ZETOBootPartAccess(dev_, 1);
    ok_ = rc == 0;
    return rc;
  }
  // Unmounts now; answers ZETOBootPartAccess's answer (0), or 0 when nothing
  // is held.
  int Release() {
    if (!ok_) return 0;
    ok_ = false;
    return ZETOBootPartAccess(dev_, 0);
  }

 private:
  const char* dev_;
  bool ok_ = false;
};
#endif
