// Boot image install, backup and restore on the boot partition.
//
// Every operation runs with the boot partition mounted at "/tmp/bootmnt" and
// the patch directory as the current directory.
#pragma once

#define ZETO_BOOT_BACKUP_DIR "zetob@ckup"
#define ZETO_BOOT_IMAGE_COUNT 8

// One row of the boot image table.
struct ZETO_BOOT_IMAGE {
  const char* szItemName;  // name on the boot partition and in the backup
  const char* szFileName;  // name in the patch directory
  int blPresent;           // the patch holds the file (ZETOBootInitPatch)
  int blRequired;          // an update without it must not go ahead
};

// The constant table: zImage, rd.gz, vendor/vender, grub_cksum.zeto,
// hda1.tgz, updater, VERSION, checksum.zeto. Callers copy it before use.
extern const ZETO_BOOT_IMAGE g_zetoBootImageTable[ZETO_BOOT_IMAGE_COUNT];

// Sets blPresent of every row. 0, or -1 when a required image is missing
// or a file cannot be examined.
int ZETOBootInitPatch(ZETO_BOOT_IMAGE* rgImage, int count);

// Copies the boot partition's version of every present image into
// <target volume>/zetob@ckup. An image that is not on the boot partition is
// not backed up. When the partition does not verify against its manifest,
// or already holds this patch's images, a whole backup of an earlier run is
// kept as it is (ZETOBootBackupDecide). 0, or -1 when the directory cannot
// be made or an existing required image cannot be copied.
int UPDTBootImageBackup(ZETO_BOOT_IMAGE* rgImage, int count);

// Copies the present images onto the boot partition (each under its item
// name), removes the non-image files from it, rebuilds its manifest from the
// patch manifest's lines (not in a small update) and syncs.
// 0; -1, or the version reader's error number, on failure.
int UPDTBootImageInstall(ZETO_BOOT_IMAGE* rgImage, int count, int blSmallUpdate);

// Puts back the backed-up version of every present image, or removes the
// image when there is no backup (nothing to remove counts as restored).
// 0 when every row was restored, else -1.
int UPDTBootImageRestore(ZETO_BOOT_IMAGE* rgImage, int count);

// Whether the backup is taken afresh or an earlier one is kept: a verified
// partition that is not yet this patch's set is the set to keep; otherwise
// a usable earlier backup (a whole one) is kept.
enum : int { ZETO_BACKUP_FRESH = 0, ZETO_BACKUP_KEEP = 1 };
int ZETOBootBackupDecide(int blBootVerifies, int blBootIsPatchSet, int blBackupUsable);

// 1 when the install removes szFileName from the boot partition instead of
// copying it: "updater", "VERSION", and "hda1.tgz" unless booting from eMMC.
int ZETOBootImageIsNonImage(const char* szFileName, int blEmmcBoot);
