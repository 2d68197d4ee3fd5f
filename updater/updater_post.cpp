// The post-action of an update: System Migration copy, staging of the system
// archive and the package images, the PostgreSQL dump of old builds.
#include "updater/updater_post.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "boot/boot_cksum.h"
#include "boot/boot_lock.h"
#include "boot/disk/disk_sys_device_path_get.h"
#include "boot/lib/system/system_patch_file_get.h"
#include "lib/core/file_path_join.h"
#include "lib/core/proc_child.h"
#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_proc.h"
#include "updater/updater_exec.h"
#include "updater/updater_progress.h"
#include "updater/updater_settings.h"

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr std::size_t kPathMax = 4095;       // staged paths
constexpr std::size_t kMigrationPathMax = 1023;

// "dir/name", or "" when it is longer than cap: a cut path would name
// another file.
std::string JoinPath(const char* dir, const char* name, std::size_t cap = kPathMax) {
  return VLIBCFilePathJoin(dir, name, cap + 1);
}

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Space of the System Migration copy: free bytes of "/tmpRoot" less what the
// files take; only logged.
void MigrationSpaceEstimate(char (*names)[ZETO_PATCH_NAME_SLOT], int count, bool* statfsOk) {
  struct statfs sfs {};
  if (statfs(ZETO_ROOT_MNT, &sfs) != 0) {
    ZLOG_ERR("failed to statfs %s", ZETO_ROOT_MNT);
    ZLOG_ERR("not enough space for backup zeto image.");
    *statfsOk = false;
    return;
  }
  *statfsOk = true;
  long long left = static_cast<long long>(sfs.f_bsize) * static_cast<long long>(sfs.f_bavail);
  for (int i = 0; i < count; ++i) {
    struct stat st {};
    if (stat(names[i], &st) != 0) {
      ZLOG_ERR("can't stat file %s", names[i]);
      return;
    }
    left -= static_cast<long long>(st.st_blocks) * 512;
  }
  if (left < 0) ZLOG_ERR("not enough space.");
}

// The copy itself, with "/tmpRoot" mounted.
int MigrationCopy(char (*names)[ZETO_PATCH_NAME_SLOT], int count) {
  bool statfsOk = false;
  MigrationSpaceEstimate(names, count, &statfsOk);
  if (!statfsOk) return -1;

  const std::string copyDir =
      std::string(ZETO_ROOT_MNT UPDT_MIGRATION_SUBDIR).substr(0, kMigrationPathMax);
  const std::string qDir = VLIBCShellQuote(copyDir);

  constexpr VLIBCSignalAs kAsShell = VLIBCSignalAs::kShellCode;
  int st = VLIBCProcShell("/bin/rm -rf " + qDir);
  if (st != 0) {
    ZLOG_ERR("fail to clear zeto boot folder (%s). WEXITSTATUS()=%d", copyDir.c_str(), VLIBCProcExitCode(st, kAsShell));
  }
  st = VLIBCProcShell("/bin/mkdir -p " + qDir);
  if (st != 0) {
    ZLOG_ERR("fail to create zeto boot folder (%s). WEXITSTATUS()=%d", copyDir.c_str(), VLIBCProcExitCode(st, kAsShell));
    ZLOG_ERR("fail to make zeto boot folder (%s).", copyDir.c_str());
    return -1;
  }
  {
    // An empty file of our own at the name (whatever stood there goes): the
    // lines of every copied file are appended to it.
    const int fd = VLIBCFilePrivateCreate(UPDT_RECOVER_MANIFEST, O_WRONLY, 0666);
    if (fd < 0) {
      ZLOG_ERR("failed to get checksum, file(%s), Error[%d]", UPDT_RECOVER_MANIFEST, 2);
      ZLOG_ERR("fail to back up image to %s", copyDir.c_str());
      return -1;
    }
    close(fd);
  }

  for (int i = 0; i < count; ++i) {
    // A name that begins with "-" would reach cp as an option.
    const std::string source = names[i][0] == '-' ? std::string("./") + names[i] : std::string(names[i]);
    if (VLIBCProcExecl("/bin/cp", UPDT_EXECL_COPY_FLAGS, "-f", source.c_str(), copyDir.c_str(), nullptr) != 0) {
      ZLOG_ERR("fail to backup image files. file(%s), to path(%s)", names[i], copyDir.c_str());
      ZLOG_ERR("fail to back up image to %s", copyDir.c_str());
      return -1;
    }
    // The file's lines of the patch manifest, matched on the name field.
    int rc = ZETOCksumSelectLines(ZETO_CKSUM_FILE, names[i], UPDT_RECOVER_MANIFEST, true);
    if (rc != 0) {
      ZLOG_ERR("failed to get checksum, file(%s), Error[%d]", names[i], rc);
      ZLOG_ERR("fail to back up image to %s", copyDir.c_str());
      return -1;
    }
  }
  const std::string manifest = JoinPath(copyDir.c_str(), ZETO_CKSUM_FILE, kMigrationPathMax);
  if (VLIBCProcExecl("/bin/cp", UPDT_EXECL_COPY_FLAGS, "-af", UPDT_RECOVER_MANIFEST, manifest.c_str(),
                     nullptr) != 0) {
    ZLOG_ERR("failed to update recover patch checksum");
    ZLOG_ERR("fail to back up image to %s", copyDir.c_str());
    return -1;
  }
  ZLOG_ERR("successfully backup image for System Migration in path (%s).", copyDir.c_str());
  return 0;
}

int Decompress(const UPDT_PATCH_INFO* patch, const std::string& cmd, const std::string& dst) {
  ZLOG_ERR("Decompress hda1.tgz to ZetoUpgrade.tar");
  pid_t pid = VLIBCProcForkCloseIO();
  if (pid < 0) {
    ZLOG_ERR("VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return -1;
  }
  if (pid == 0) {
    if (UPDTExecute(cmd.c_str()) != 0) {
      ZLOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
      _exit(1);
    }
    _exit(0);
  }

  const long long expectedKB = patch ? patch->llExtractSize : 0;
  VLIBCChild child(pid);
  int status = 0;
  for (;;) {
    int r = child.TryReap(&status);
    if (r < 0) {
      ZLOG_ERR("failed to wait for the decompression of %s [%m]", dst.c_str());
      return -1;
    }
    if (r > 0) break;
    struct stat st {};
    long long size = 0;
    if (stat(dst.c_str(), &st) == 0) {
      size = st.st_size;
    } else if (errno != ENOENT) {
      ZLOG_ERR("failed to stat %s, err=%m", dst.c_str());
    }
    UPDTSetProgress(UPDT_PHASE_POST, UPDTDecompressProgress(size, expectedKB));
    child.WaitAtMost(1000);
  }
  if (WIFSIGNALED(status)) {
    ZLOG_ERR("decompression of %s ended by signal %d", dst.c_str(), WTERMSIG(status));
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return 0;
}

void RemoveScript() { unlink(UPDT_PGDUMP_SCRIPT); }

// What the staging moves out of the patch directory, and where to.
struct Movable {
  const char* source;  // in the patch directory
  const char* staged;  // in the target volume
  bool tree;           // a directory
};
constexpr Movable kMovables[] = {{UPDT_PATCH_ARCHIVE, UPDT_STAGED_TGZ, false},
                                 {UPDT_PATCH_PACKAGES, UPDT_STAGED_PACKAGES, true},
                                 {UPDT_PATCH_INDEXDB, UPDT_STAGED_INDEXDB, false},
                                 {UPDT_PATCH_HDPACK, UPDT_STAGED_HDPACK, false}};

// A move out of the patch directory is noted in it first, in
// "<patch>/.staged/<source>" holding the staged path: what is staged on the
// volume under that name is then known to be this patch's own (the only
// copy of it), whether this run or an interrupted earlier one moved it.
std::string MoveNote(const char* patchDir, const Movable& m) {
  return JoinPath(patchDir, (std::string(UPDT_MOVE_NOTES) + "/" + m.source).c_str());
}

bool WriteMoveNote(const char* patchDir, const Movable& m, const std::string& staged) {
  const std::string dir = JoinPath(patchDir, UPDT_MOVE_NOTES);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string note = MoveNote(patchDir, m);
  const int fd = VLIBCFilePrivateCreate(note.c_str(), O_WRONLY, 0644);
  if (fd < 0) return false;
  const std::string text = staged + "\n";
  bool ok = VLIBCProcWrite(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ok;
}

// Whether the staged item was moved there out of this patch directory.
bool MovedOutOfThisPatch(const char* patchDir, const Movable& m, const std::string& staged) {
  char text[kPathMax + 2] = {};
  const int fd = open(MoveNote(patchDir, m).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 && std::string(text, static_cast<size_t>(n)) == staged + "\n";
}

// Moves an item out of the patch directory with its command line, noted
// first. 0, or -1 when the command failed (its note goes again as long as
// the patch still has the item).
int MoveOut(const char* patchDir, const char* volume, const Movable& m, std::string* cmdOut) {
  const std::string staged = JoinPath(volume, m.staged);
  const std::string cmd = UPDTMoveCmdBuild(patchDir, m.source, volume, m.staged);
  if (cmdOut) *cmdOut = cmd;
  if (!WriteMoveNote(patchDir, m, staged)) ZLOG_ERR("cannot note the move of %s [%m]", m.source);
  if (UPDTExecute(cmd.c_str()) == 0) return 0;
  if (PathExists(JoinPath(patchDir, m.source))) unlink(MoveNote(patchDir, m).c_str());
  return -1;
}

// Puts a moved item back into the patch directory, where a retry finds it.
// 0 or -1 (logged).
int PutBack(const char* patchDir, const Movable& m, const std::string& staged) {
  const std::string back = JoinPath(patchDir, m.source);
  ZLOG_ERR("Move %s back to %s", staged.c_str(), back.c_str());
  const std::string cmd = "/bin/mv -f " + VLIBCShellQuote(staged) + " " + VLIBCShellQuote(back);
  if (UPDTExecute(cmd.c_str()) != 0) {
    ZLOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
    return -1;
  }
  unlink(MoveNote(patchDir, m).c_str());
  return 0;
}

// The patch brings a system archive: its manifest has a line for it, or its
// version record expects one.
bool ArchiveExpected(const char* patchDir, const UPDT_PATCH_INFO* patch) {
  std::string line;
  const std::string manifest = JoinPath(patchDir, ZETO_CKSUM_FILE);
  if (ZETOCksumSelectToString(manifest.c_str(), UPDT_PATCH_ARCHIVE, nullptr, &line) == 0) return true;
  return patch != nullptr && patch->llExtractSize > 0;
}

}  // namespace

long long UPDTStageRequiredKB(const UPDT_PATCH_INFO& patch) {
  return patch.llExtractSize + patch.llPackageExtractSize + patch.llIndexdbExtractSize +
         patch.llHdpackImgExtractSize;
}

int UPDTStageMethodChoose(bool decompress, long long requiredKB, bool statfsOk, unsigned long long freeKB) {
  if (decompress) return UPDT_STAGE_DECOMPRESS;
  if (requiredKB <= 0) {
    ZLOG_ERR("Bad parameters %lld", requiredKB);
    return UPDT_STAGE_MOVE;
  }
  if (!statfsOk) return UPDT_STAGE_MOVE;
  const unsigned long long need = static_cast<unsigned long long>(requiredKB) + UPDT_STAGE_MARGIN_KB;
  if (freeKB >= need) return UPDT_STAGE_DECOMPRESS;
  ZLOG_ERR("Require %llu KB > free space %llu KB", need, freeKB);
  return UPDT_STAGE_MOVE;
}

int UPDTDecompressProgress(long long outputBytes, long long extractSizeKB) {
  if (extractSizeKB <= 0 || outputBytes <= 0) return 0;
  const long long percent = (outputBytes / 1024) * 100 / extractSizeKB;
  const int value = static_cast<int>(0.7 * static_cast<double>(percent));
  return value > 70 ? 70 : value;
}

int UPDTPgsqlDumpDue(long buildNumber) { return buildNumber <= UPDT_PGDUMP_MAX_BUILD ? 1 : 0; }

std::string_view UPDTPgsqlDumpScriptText() {
  static constexpr char kScript[] =
      "#!/bin/sh \n"
      "_PGDATA=/var/services/pgsql \n"
      "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
      "if [ -f /usr/zeto/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
      "\tPGSQL_SCRIPT=\"/usr/zeto/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
      "else \n"
      "\tPGSQL_SCRIPT=\"/usr/zeto/etc.defaults/rc.sysv/pgsql.sh\" \n"
      "fi \n"
      "${PGSQL_SCRIPT} start \n"
      "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
      "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
      "${PGSQL_SCRIPT} stop \n";
  static_assert(sizeof kScript - 1 == 431, "the dump script is 431 bytes");
  return {kScript, sizeof kScript - 1};
}

std::string UPDTDecompressCmdBuild(const char* patchDir, const char* volume) {
  return std::string(UPDT_XZ_PATH " -cd ") + VLIBCShellQuote(JoinPath(patchDir, UPDT_PATCH_ARCHIVE)) +
         " > " + VLIBCShellQuote(JoinPath(volume, UPDT_STAGED_TAR));
}

std::string UPDTMoveCmdBuild(const char* patchDir, const char* srcName, const char* volume,
                             const char* dstName) {
  return "/bin/mv -f " + VLIBCShellQuote(JoinPath(patchDir, srcName)) + " " +
         VLIBCShellQuote(JoinPath(volume, dstName));
}

void UPDTCleanStagedFiles() {
  const char* volume = g_updtSettings.szVolume;
  const char* patchDir = g_updtSettings.szPatchDir;
  const std::string tar = JoinPath(volume, UPDT_STAGED_TAR);
  if (PathExists(tar) && unlink(tar.c_str()) != 0) ZLOG_ERR("unlink %s fail [%m]", tar.c_str());
  for (const Movable& m : kMovables) {
    const std::string staged = JoinPath(volume, m.staged);
    if (!PathExists(staged)) {
      unlink(MoveNote(patchDir, m).c_str());  // nothing of this patch is staged under that name
      continue;
    }
    // Moved out of this patch: the only copy, which goes back rather than
    // away.
    if (MovedOutOfThisPatch(patchDir, m, staged) && !PathExists(JoinPath(patchDir, m.source))) {
      if (PutBack(patchDir, m, staged) != 0) ZLOG_ERR("%s left in place", staged.c_str());
      continue;
    }
    if (m.tree) {
      if (VLIBCProcExeclDefault("/bin/rm", "-rf", staged.c_str(), nullptr) != 0) {
        ZLOG_ERR("remove %s fail [%m]", staged.c_str());
      }
    } else if (unlink(staged.c_str()) != 0) {
      ZLOG_ERR("unlink %s fail [%m]", staged.c_str());
    }
  }
}

int UPDTMigrationBackup() {
  if (VLIBCIsPlugbox()) return 0;

  char names[UPDT_MIGRATION_MAX_FILES][ZETO_PATCH_NAME_SLOT] = {};
  int count = 0;
  if (VLIBCSystemPatchFileGet(".", names, sizeof names, &count) != 0) {
    ZLOG_ERR("fail to get system patch file names");
    // A root partition left mounted by an interrupted run goes as well.
    UPDTUmount(ZETO_ROOT_MNT);
    return -1;
  }

  int rc = -1;
  char dev[32] = {};
  VLIBCDiskSysDevicePathGet(dev, sizeof dev);
  if (UPDTRootMount(dev) != 0) {
    ZLOG_ERR("fail to mount root partition at %s", ZETO_ROOT_MNT);
  } else {
    rc = MigrationCopy(names, count);
  }
  UPDTUmount(ZETO_ROOT_MNT);
  return rc;
}

int UPDTStageSystemArchive(const UPDT_PATCH_INFO* patch) {
  const char* patchDir = g_updtSettings.szPatchDir;
  const char* volume = g_updtSettings.szVolume;

  // What an earlier run staged and no boot has taken yet would be taken
  // with this archive: start from an empty staging area. What an earlier
  // run of this patch moved out of it comes back first.
  UPDTCleanStagedFiles();
  if (!PathExists(JoinPath(patchDir, UPDT_PATCH_ARCHIVE))) {
    if (!ArchiveExpected(patchDir, patch)) return 0;  // the patch brings none
    ZLOG_ERR("The system archive %s of this patch is missing", JoinPath(patchDir, UPDT_PATCH_ARCHIVE).c_str());
    return -1;
  }

  int method = UPDT_STAGE_DECOMPRESS;
  if (!g_updtSettings.blDecompress) {
    const long long required = patch ? UPDTStageRequiredKB(*patch) : 0;
    bool statfsOk = false;
    unsigned long long freeKB = 0;
    if (required > 0) {
      struct statfs sfs {};
      if (statfs(volume, &sfs) != 0) {
        ZLOG_ERR("Failed to statfs %s [%m]", volume);
      } else {
        statfsOk = true;
        freeKB = static_cast<unsigned long long>(sfs.f_bsize) * static_cast<unsigned long long>(sfs.f_bavail) /
                 1024;
      }
    }
    method = UPDTStageMethodChoose(false, required, statfsOk, freeKB);
  }

  std::string staged;
  if (method == UPDT_STAGE_MOVE) {
    ZLOG_ERR("Move hda1.tgz to %s", UPDT_STAGED_TGZ);
    std::string cmd;
    if (MoveOut(patchDir, volume, kMovables[0], &cmd) != 0) {
      ZLOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
      return -1;
    }
    staged = JoinPath(volume, UPDT_STAGED_TGZ);
  } else {
    staged = JoinPath(volume, UPDT_STAGED_TAR);
    if (Decompress(patch, UPDTDecompressCmdBuild(patchDir, volume), staged) != 0) return -1;
  }

  if (UPDTChecksumFileWrite(staged.c_str()) != 0) {
    ZLOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), volume);
    return -1;
  }
  return 0;
}

void UPDTStagePackages() {
  const char* patchDir = g_updtSettings.szPatchDir;
  const char* volume = g_updtSettings.szVolume;
  for (std::size_t i = 1; i < std::size(kMovables); ++i) {
    const Movable& m = kMovables[i];
    if (!PathExists(JoinPath(patchDir, m.source))) continue;
    if (m.tree) {
      // A tree left by an earlier run would take the new one inside it.
      const std::string tree = JoinPath(volume, m.staged);
      if (PathExists(tree) && VLIBCProcExeclDefault("/bin/rm", "-rf", tree.c_str(), nullptr) != 0) {
        ZLOG_ERR("remove %s fail [%m]", tree.c_str());
      }
    }
    if (MoveOut(patchDir, volume, m, nullptr) != 0) ZLOG_ERR("mv %s to %s/%s fail.", m.source, volume, m.staged);
  }
}

void UPDTPgsqlDumpStep() {
  char build[256] = {};
  if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 1) {
    ZLOG_ERR("Failed to get build number");
    RemoveScript();
    ZLOG_ERR("Failed to dump pgsql database.");
    return;
  }
  if (!UPDTPgsqlDumpDue(strtol(build, nullptr, 10))) {
    if (PathExists(UPDT_PGDUMP_SCRIPT)) RemoveScript();
    return;
  }

  // A fresh file: whatever stood at the path (also a link) goes first.
  RemoveScript();
  int fd = open(UPDT_PGDUMP_SCRIPT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = false;
  if (fd >= 0) {
    const std::string_view text = UPDTPgsqlDumpScriptText();
    written = VLIBCProcWrite(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0) written = false;
  }
  if (!written) {
    ZLOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
    RemoveScript();
    ZLOG_ERR("Failed to dump pgsql database.");
    return;
  }
  if (!PathExists(UPDT_PGDUMP_SCRIPT) || VLIBCProcExeclDefault("/bin/sh", UPDT_PGDUMP_SCRIPT, nullptr) != 0) {
    ZLOG_ERR("failed to dump database" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    RemoveScript();
    ZLOG_ERR("Failed to dump pgsql database.");
    return;
  }
  RemoveScript();
}

int UPDTPostAction(const UPDT_PATCH_INFO* patch) {
  UPDTSetProgress(UPDT_PHASE_POST, 0);
  if (!g_updtSettings.blGroupUpdate) {
    if (g_updtSettings.blMigrationBackup || !g_updtSettings.blSmallUpdate) {
      if (UPDTMigrationBackup() != 0 && VLIBCSupportDualHead()) {
        ZLOG_ERR("Failed to backup image");
        return UPDT_POST_MIGRATION_FAILED;
      }
    }
    if (!g_updtSettings.blSmallUpdate) {
      if (UPDTStageSystemArchive(patch) != 0) {
        UPDTCleanStagedFiles();
        ZLOG_ERR("Fail to move/extract hda1 and packages!!");
        return UPDT_POST_STAGING_FAILED;
      }
      UPDTSetProgress(UPDT_PHASE_POST, 70);
      UPDTStagePackages();
    }
  }
  UPDTSetProgress(UPDT_PHASE_POST, 100);
  ZLOG_ERR("==== Finish updater post-action ====");
  UPDTPgsqlDumpStep();
  return 0;
}
