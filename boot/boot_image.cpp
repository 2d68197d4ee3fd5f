// Boot image install, backup and restore on the boot partition.
#include "boot/boot_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "boot/boot_lock.h"
#include "boot/boot_util.h"
#include "lib/core/proc_child.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_error.h"
#include "updater/updater_exec.h"
#include "updater/updater_settings.h"
#include "updater/updater_util.h"

using zboot::Join;
using zboot::Q;

const ZETO_BOOT_IMAGE g_zetoBootImageTable[ZETO_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 1},
    {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},
    {"grub_cksum.zeto", "grub_cksum.zeto", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0},
    {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},
    {"checksum.zeto", "checksum.zeto", 0, 0},
};

namespace {

constexpr size_t kPathMax = 4095;

std::string Cut(std::string s) {
  if (s.size() > kPathMax) s.resize(kPathMax);
  return s;
}

std::string BackupDir() { return Cut(Join(g_updtSettings.szVolume, ZETO_BOOT_BACKUP_DIR)); }

std::string TmpManifest() { return std::string("/tmp/") + ZETO_CKSUM_FILE + ".tmp"; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsManifestRow(const ZETO_BOOT_IMAGE& row) { return strcmp(row.szItemName, ZETO_CKSUM_FILE) == 0; }

bool IsImageRow(const ZETO_BOOT_IMAGE& row) {
  return !IsManifestRow(row) && !ZETOBootImageIsNonImage(row.szFileName, g_updtSettings.blEmmcBoot);
}

// The manifest the install writes for the present images: the patch
// manifest's lines of each, in table order, under its name on the boot
// partition. false when a line is missing or the manifest cannot be read.
bool ComposedManifest(const ZETO_BOOT_IMAGE* rgImage, int count, std::string* text) {
  for (int i = 0; i < count; ++i) {
    const ZETO_BOOT_IMAGE& row = rgImage[i];
    if (!row.blPresent || !IsImageRow(row)) continue;
    if (ZETOCksumSelectToString(ZETO_CKSUM_FILE, row.szFileName, row.szItemName, text) != 0) return false;
  }
  return true;
}

std::string ReadText(const std::string& path) {
  VLIBCUniqueFile f(fopen(path.c_str(), "re"));
  std::string out;
  if (!f.ok()) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return out;
}

// Whether the backup directory holds a whole earlier set for these rows:
// its manifest (the old partition's) is there, and every present image it
// lists is there and matches its line; no image it does not list has a copy.
bool BackupUsable(const ZETO_BOOT_IMAGE* rgImage, int count, const std::string& dir) {
  const std::string manifest = Join(dir, ZETO_CKSUM_FILE);
  if (access(manifest.c_str(), F_OK) != 0) return false;
  for (int i = 0; i < count; ++i) {
    const ZETO_BOOT_IMAGE& row = rgImage[i];
    if (!row.blPresent || !IsImageRow(row)) continue;
    const std::string copy = Join(dir, row.szItemName);
    std::string line;
    const int listed = ZETOCksumSelectToString(manifest.c_str(), row.szItemName, nullptr, &line);
    if (listed == 2) return false;
    if (listed == 1) {
      if (Exists(copy)) return false;  // a copy of unknown origin
      continue;
    }
    if (ZETOCksumVerifyFileLine(manifest.c_str(), row.szItemName, copy.c_str()) != 0) return false;
  }
  return true;
}

// Writes out the file system holding dir (syncfs): the files written into
// the backup directory reach the medium before the install may overwrite
// their originals; the boot partition's own writes go out at once.
void FlushDir(const std::string& dir) {
  VLIBCUniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) syncfs(fd.get());
}

}  // namespace

int ZETOBootBackupDecide(int blBootVerifies, int blBootIsPatchSet, int blBackupUsable) {
  if (blBootVerifies && !blBootIsPatchSet) return ZETO_BACKUP_FRESH;
  return blBackupUsable ? ZETO_BACKUP_KEEP : ZETO_BACKUP_FRESH;
}

int ZETOBootImageIsNonImage(const char* szFileName, int blEmmcBoot) {
  if (szFileName == nullptr) return 0;
  if (strcmp(szFileName, "updater") == 0 || strcmp(szFileName, "VERSION") == 0) return 1;
  return !blEmmcBoot && strcmp(szFileName, "hda1.tgz") == 0;
}

int ZETOBootInitPatch(ZETO_BOOT_IMAGE* rgImage, int count) {
  if (rgImage == nullptr || count < 0) return -1;
  for (int i = 0; i < count; ++i) {
    ZETO_BOOT_IMAGE& row = rgImage[i];
    struct stat st;
    if (access(row.szFileName, F_OK) != 0) {
      row.blPresent = 0;
      if (row.blRequired) {
        ZLOG_ERR("Lake of %s for upgrade", row.szFileName);
        return -1;
      }
      const std::string old = Cut(Join(ZETO_BOOT_MNT, row.szFileName));
      if (stat(old.c_str(), &st) != 0 && errno != ENOENT) {
        ZLOG_ERR("Failed to stat file %s", old.c_str());
        return -1;
      }
      continue;
    }
    if (stat(row.szFileName, &st) != 0) {
      syslog(LOG_ERR, "%s(%d): failed to stat file %s", "ZETOBootInitPatch", __LINE__,
             row.szFileName);
      return -1;
    }
    row.blPresent = 1;
  }
  return 0;
}

int UPDTBootImageBackup(ZETO_BOOT_IMAGE* rgImage, int count) {
  if (rgImage == nullptr || count < 0) return -1;
  const std::string dir = BackupDir();

  // The backup is the last verified set of the partition. A partition that
  // does not verify (an install or a restore was cut short) or that already
  // holds this patch's images (an earlier run of the patch got that far) is
  // not it: the backup an earlier run made of the set before it is kept.
  const bool verifies = ZETOCksumVerify(ZETO_BOOT_MNT) == 0;
  bool patchSet = false;
  if (verifies) {
    std::string composed;
    patchSet = ComposedManifest(rgImage, count, &composed) && !composed.empty() &&
               composed == ReadText(Join(ZETO_BOOT_MNT, ZETO_CKSUM_FILE));
  }
  const bool usable = (!verifies || patchSet) && BackupUsable(rgImage, count, dir);
  if (ZETOBootBackupDecide(verifies, patchSet, usable) == ZETO_BACKUP_KEEP) {
    ZLOG_ERR("the boot partition %s: keeping the backup %s of the set before it",
             verifies ? "already holds the images of this patch" : "does not verify", dir.c_str());
    return 0;
  }
  if (!verifies) {
    ZLOG_ERR("the boot partition does not verify and there is no usable backup: backing up what it holds");
  }

  if (VLIBCProcShellCode("/bin/mkdir -p " + Q(dir)) != 0) {
    ZLOG_ERR("fail to create %s.", ZETO_BOOT_BACKUP_DIR);
    return -1;
  }
  // The old manifest goes first and comes back last (its row is the last of
  // the table): a backup cut short is never taken for a whole one.
  if (unlink(Join(dir, ZETO_CKSUM_FILE).c_str()) != 0 && errno != ENOENT) {
    ZLOG_ERR("fail to backup images. cannot remove old copy %s", Join(dir, ZETO_CKSUM_FILE).c_str());
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const ZETO_BOOT_IMAGE& row = rgImage[i];
    if (!row.blPresent) continue;
    const std::string src = Cut(Join(ZETO_BOOT_MNT, row.szItemName));
    const std::string copy = Cut(Join(dir, row.szItemName));
    if (!Exists(src)) {
      // New with this update: nothing to keep. A copy left by an earlier run
      // would be put back by a restore instead of removing the new image.
      if (unlink(copy.c_str()) != 0 && errno != ENOENT) {
        ZLOG_ERR("fail to backup images. cannot remove old copy %s", copy.c_str());
        return -1;
      }
      ZLOG(LOG_INFO, "%s is not on the boot partition, nothing to back up", row.szItemName);
      continue;
    }
    const std::string cmd = Cut("cp -f " + Q(src) + " " + Q(dir));
    if (VLIBCProcShellCode(cmd) != 0) {
      // A part copy must not be restored later.
      unlink(copy.c_str());
      if (row.blRequired) {
        ZLOG_ERR("fail to backup images. %s", cmd.c_str());
        return -1;
      }
      ZLOG(LOG_INFO, "backup of %s failed, ignored", row.szItemName);
    }
  }
  FlushDir(dir);
  return 0;
}

int UPDTBootImageInstall(ZETO_BOOT_IMAGE* rgImage, int count, int blSmallUpdate) {
  if (rgImage == nullptr || count < 0) return -1;
  {
    UPDT_SYS_INFO sys{};
    int err = -1;
    if (UPDTSysInfoGet("/", &sys, &err) != 0) {
      ZLOG_ERR("Failed to get sys (/) info");
      return err;
    }
    UPDT_PATCH_INFO patch{};
    const char* patchDir = g_updtSettings.szPatchDir[0] != '\0' ? g_updtSettings.szPatchDir : ".";
    err = -1;
    if (UPDTPatchInfoGet(patchDir, &patch, &err) != 0) {
      ZLOG_ERR("Failed to get patch (%s) info", patchDir);
      return err;
    }
  }
  const std::string tmp = TmpManifest();
  if (!blSmallUpdate) {
    // A new, empty file of our own: whatever stood at the name goes first.
    VLIBCUniqueFd fresh(VLIBCFilePrivateCreate(tmp.c_str(), O_WRONLY, 0666));
    if (!fresh.ok()) {
      ZLOG_ERR("Fail to get checksum. [cannot create %s: %m]", tmp.c_str());
      return -1;
    }
  } else {
    unlink(tmp.c_str());
  }

  for (int i = 0; i < count; ++i) {
    const ZETO_BOOT_IMAGE& row = rgImage[i];
    if (!row.blPresent || IsManifestRow(row)) continue;
    std::string cmd;
    if (ZETOBootImageIsNonImage(row.szFileName, g_updtSettings.blEmmcBoot)) {
      cmd = Cut("/bin/rm -f " + Q(Join(ZETO_BOOT_MNT, row.szFileName)));
      ZLOG_ERR("file [%s/%s] is being removed", ZETO_BOOT_MNT, row.szFileName);
    } else {
      if (!blSmallUpdate) {
        // The line of the file as the patch names it, under the name the
        // image has on the boot partition.
        const std::string what = ZETOCksumSelectText(ZETO_CKSUM_FILE, row.szFileName, tmp.c_str(), true);
        if (ZETOCksumSelectLinesAs(ZETO_CKSUM_FILE, row.szFileName, row.szItemName, tmp.c_str(), true) != 0) {
          ZLOG_ERR("Fail to get checksum. [%s]", what.c_str());
          return -1;
        }
        ZLOG_ERR("checksum generated by [%s]", what.c_str());
      }
      // The image lands under its name on the boot partition.
      const bool renamed = strcmp(row.szItemName, row.szFileName) != 0;
      const std::string dst = renamed ? Join(ZETO_BOOT_MNT, row.szItemName) : std::string(ZETO_BOOT_MNT);
      cmd = Cut("/bin/cp -f " + Q(row.szFileName) + " " + Q(dst));
      ZLOG_ERR("file [%s] is being copied to [%s]", row.szFileName, dst.c_str());
    }
    if (VLIBCProcShellCode(cmd) != 0) {
      ZLOG_ERR("fail to install patch.");
      return -1;
    }
    ZLOG_ERR("file [%s/%s] process done.", ZETO_BOOT_MNT,
             IsImageRow(row) ? row.szItemName : row.szFileName);
  }

  if (!blSmallUpdate) {
    const std::string cmd = "/bin/cp -f " + Q(tmp) + " " + Q(Join(ZETO_BOOT_MNT, ZETO_CKSUM_FILE));
    const int ret = UPDTExecute(cmd.c_str());
    if (ret < 0) {
      ZLOG_ERR("Cmd [%s] fail, ret = %d [%m]", cmd.c_str(), ret);
      return -1;
    }
    ZLOG_ERR("checksum file updated by [%s]", cmd.c_str());
  }
  // The boot partition first, on its own: the window in which a power cut
  // finds it half old and half new ends as soon as its own data is written,
  // not when every file system of the appliance has been written out.
  FlushDir(ZETO_BOOT_MNT);
  const char* syncCmd = "/bin/sync";
  const int raw = VLIBCProcShell(syncCmd);
  if (VLIBCProcExitCode(raw, VLIBCSignalAs::kShellCode) != 0) {
    ZLOG_ERR("Cmd [%s] fail, ret = %d", syncCmd, raw);
    return -1;
  }
  return 0;
}

int UPDTBootImageRestore(ZETO_BOOT_IMAGE* rgImage, int count) {
  if (rgImage == nullptr || count < 0) return -1;
  const std::string dir = BackupDir();
  // First make room: every file about to be replaced or removed goes away
  // before any backup copy is written back, so that new images which filled
  // the partition cannot make the restore itself run out of space.
  // An image with no backup was new with the update; when it is not on the
  // partition either (never installed, or a file the install removes
  // instead), the row is restored as it is.
  std::vector<int> unlinkResult(count, 0);
  for (int i = 0; i < count; ++i) {
    const ZETO_BOOT_IMAGE& row = rgImage[i];
    if (!row.blPresent) continue;
    const std::string target = Cut(Join(ZETO_BOOT_MNT, row.szItemName));
    const std::string copy = Cut(Join(dir, row.szItemName));
    if (access(copy.c_str(), F_OK) == 0) {
      unlink(target.c_str());
    } else if (unlink(target.c_str()) != 0 && errno != ENOENT) {
      unlinkResult[i] = -1;
    }
  }
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const ZETO_BOOT_IMAGE& row = rgImage[i];
    if (!row.blPresent) {
      ZLOG_ERR("Skip restoring [%s]", row.szItemName);
      continue;
    }
    ZLOG_ERR("Restoring [%s]", row.szItemName);
    const std::string copy = Cut(dir + "/" + row.szItemName);
    const std::string target = Cut(Join(ZETO_BOOT_MNT, row.szItemName));
    int rc;
    if (access(copy.c_str(), F_OK) == 0) {
      rc = VLIBCProcShell("/bin/cp -f " + Q(copy) + " " + Q(target));
      ZLOG_ERR("Copying file [%s] as [%s], result[%d]", copy.c_str(), target.c_str(), rc);
    } else {
      rc = unlinkResult[i];
      ZLOG_ERR("Removing file [%s], result[%d]", target.c_str(), rc);
    }
    if (rc != 0) {
      ZLOG_ERR("Restore [%s] fail, remove it from zetoboot", row.szItemName);
      result = -1;
    }
  }
  FlushDir(ZETO_BOOT_MNT);
  sync();
  return result;
}
