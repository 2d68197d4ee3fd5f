// The pre-update check of a normal run and the space measurements it needs.
#include "updater/updater_precheck.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot_lock.h"
#include "boot/disk/disk_sys_device_path_get.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_list.h"
#include "lib/core/vlibc_proc.h"
#include "lib/storage/zeto_fs.h"
#include "lib/storage/zeto_volume.h"
#include "updater/updater_exec.h"
#include "updater/updater_progress.h"
#include "updater/updater_settings.h"

namespace {

// Set as the user message when UPDTSysPartitionCheck refuses the patch during RunningSystemChecks.
constexpr const char* kSysVolumeMsg =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";
// Characters compared by UPDTUniqueMatch; anything after the 128th character is ignored.
constexpr std::size_t kUniqueCompareLen = 128;
// Size of the three argument buffers of RCPartitionConfigs; a name that would not fit makes it
// return -1 rather than run sfdisk on a cut-off path.
constexpr std::size_t kArgCap = 64;
// A longer line is read in pieces, and each piece is appended, so the collected output still holds
// it whole.
constexpr int kSfdiskLineCap = 256;
// Enough for the header and partition table of any disk sfdisk lists.
constexpr std::size_t kSfdiskOutputMax = 64 * 1024;

// Clamps instead of overflowing, e.g. LLONG_MAX - 5 plus the 10240 KiB margin gives LLONG_MAX, so
// a huge patch size is refused rather than wrapping to a small need.
long long SaturatedAdd(long long a, long long b) {
  if (b > 0 && a > LLONG_MAX - b) return LLONG_MAX;
  if (b < 0 && a < LLONG_MIN - b) return LLONG_MIN;
  return a + b;
}

// Used for the doubled package size; an overflowing size clamps to LLONG_MAX, which no volume can
// exceed.
long long SaturatedDouble(long long a) {
  if (a > LLONG_MAX / 2) return LLONG_MAX;
  if (a < LLONG_MIN / 2) return LLONG_MIN;
  return a * 2;
}

// Fields of a line separated by runs of blanks (space or tab).
std::vector<std::string_view> Fields(std::string_view line) {
  // Carriage returns count as blanks too, so output with CRLF line ends splits into the same
  // fields.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Whole field as a number of the base (10 or 16); false when it is not one.
bool FieldNumber(std::string_view field, int base, long long* out) {
  // No sign is accepted, so a "-" field fails; more than 20 characters is refused outright.
  if (field.empty() || field.size() > 20) return false;
  long long v = 0;
  for (char ch : field) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(ch))) {
      d = std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    } else {
      return false;
    }
    // Checked before the multiply, so v * base + d never goes past LLONG_MAX.
    if (v > (LLONG_MAX - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Index of the first header column named one of names, or -1.
int ColumnIndex(const std::vector<std::string_view>& header,
                std::initializer_list<std::string_view> names) {
  // Header columns are scanned in order and the first column matching any of the names wins, e.g.
  // "Sectors" on current util-linux or "#sectors" on an older one.
  for (std::size_t i = 0; i < header.size(); ++i) {
    for (std::string_view n : names) {
      if (header[i] == n) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

long long RCPartitionOutputParse(const char* output, const char* devName, long long* start,
                                 long long* id) {
  // A null argument gives -1 before anything is written through start or id.
  if (output == nullptr || devName == nullptr || start == nullptr || id == nullptr) return -1;
  // Columns after the device (and the boot flag) of the table header seen
  // last; empty for the appliance's layout without a header.
  std::vector<std::string_view> header;
  std::string_view text(output);
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and the loop ends once nothing is left after
    // it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::vector<std::string_view> f = Fields(line);
    if (f.empty()) continue;
    // Each "Device" line replaces the column list, so rows are read by the header seen last before
    // them.
    if (f[0] == "Device") {
      header.assign(f.begin() + 1, f.end());
      // Blank Boot cells vanish in Fields, and a "*" is removed from the row below, so removing
      // "Boot" here keeps row fields and header columns in line.
      if (!header.empty() && header[0] == "Boot") header.erase(header.begin());
      continue;
    }
    // Exact match, so "/dev/sda1" never takes the line of "/dev/sda11".
    if (f[0] != devName) continue;

    // The line of the partition: drop the device and a boot flag.
    f.erase(f.begin());
    if (!f.empty() && f[0] == "*") f.erase(f.begin());
    // Without a header the fields after the device are start, end, sectors and id, so indices 0, 2
    // and 3.
    int iStart = 0;
    int iSize = 2;
    int iId = 3;
    if (!header.empty()) {
      iStart = ColumnIndex(header, {"Start"});
      iSize = ColumnIndex(header, {"Sectors", "#sectors"});
      iId = ColumnIndex(header, {"Id"});
      // A table lacking any of these columns, such as a GPT table without Id, gives -1.
      if (iStart < 0 || iSize < 0 || iId < 0) return -1;
    }
    const int nf = static_cast<int>(f.size());
    // A row shorter than the highest index needed is refused rather than read past its end.
    if (nf <= iId || nf <= iStart || nf <= iSize) return -1;
    // The id must be followed by a blank: the line goes on with the type's name.
    const char* idEnd = f[iId].data() + f[iId].size();
    // The field views point into line, so the byte after the id is checked in place; "fd" at the
    // very end of the line gives -1, "fd " is accepted.
    if (idEnd >= line.data() + line.size() || (*idEnd != ' ' && *idEnd != '\t')) return -1;
    long long s = 0;
    long long n = 0;
    long long t = 0;
    if (!FieldNumber(f[iStart], 10, &s) || !FieldNumber(f[iSize], 10, &n) ||
        !FieldNumber(f[iId], 16, &t)) {
      return -1;
    }
    *start = s;
    *id = t;
    // The sector count is the result; start and id go out through the pointers.
    return n;
  }
  // No row named the device; outputs stay as they were.
  return -1;
}

long long RCPartitionConfigs(int number, const char* disk, long long* start, long long* id) {
  if (number < 1 || disk == nullptr || start == nullptr || id == nullptr) return -1;
  // Accepts both "/dev/sda" and "sda".
  if (std::strncmp(disk, "/dev/", 5) == 0) disk += 5;
  char numArg[kArgCap];
  char devPath[kArgCap];
  char partName[kArgCap];
  const std::size_t diskLen = std::strlen(disk);
  // A disk name ending in a digit names its partitions with a "p" between.
  const bool digitEnd = diskLen > 0 && std::isdigit(static_cast<unsigned char>(disk[diskLen - 1]));
  // snprintf returns the length it wanted, so a value at or above the buffer size means the name
  // would be cut: -1, as with an 80-character disk name.
  if (diskLen == 0 ||
      std::snprintf(numArg, sizeof(numArg), "-N%d", number) >= static_cast<int>(sizeof(numArg)) ||
      std::snprintf(devPath, sizeof(devPath), "/dev/%s", disk) >= static_cast<int>(sizeof(devPath)) ||
      std::snprintf(partName, sizeof(partName), "/dev/%s%s%d", disk, digitEnd ? "p" : "", number) >=
          static_cast<int>(sizeof(partName))) {
    return -1;
  }

  // The argument list is ended by nullptr; -N restricts the listing to one partition, -uS gives
  // sizes in sectors.
  FILE* pipe = VLIBCProcPopen(UPDT_SFDISK_PATH, "r", "-l", "-uS", numArg, devPath, nullptr);
  if (pipe == nullptr) return -1;
  std::string output;
  char line[kSfdiskLineCap];
  // Collects at most about 64 KiB of output.
  while (output.size() < kSfdiskOutputMax && VLIBCProcFgets(line, sizeof(line), pipe) != nullptr) {
    output += line;
  }
  // Drain what is left so the child is not stopped on a full pipe.
  while (VLIBCProcFgets(line, sizeof(line), pipe) != nullptr) {
  }
  VLIBCProcPclose(pipe);
  // No output at all, e.g. sfdisk failed, gives -1 without parsing.
  if (output.empty()) return -1;
  // The built partition name is the device column to match, so "/dev/" must stay on it.
  return RCPartitionOutputParse(output.c_str(), partName, start, id);
}

// Reads partition 3 of "/dev/sda" and gives 0 (logged) when that fails or its start is too low;
// only then are the partition 1 sectors compared.
int UPDTSysPartitionResizable(long long part1Sectors) {
  long long start = 0;
  long long id = 0;
  if (RCPartitionConfigs(3, UPDT_SYS_DISK, &start, &id) < 0) {
    ZLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  // Start must be strictly above the limit: 1333331 itself is refused.
  if (start <= UPDT_PART3_MIN_START) {
    ZLOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
    return 0;
  }
  return UPDTSysPartitionResizableDecide(part1Sectors, start);
}

int UPDTSysPartitionResizableDecide(long long part1Sectors, long long part3Start) {
  if (part3Start <= UPDT_PART3_MIN_START) return 0;
  // Only these two exact sector counts qualify; 530083 does not.
  return (part1Sectors == UPDT_PART1_RESIZABLE_A || part1Sectors == UPDT_PART1_RESIZABLE_B) ? 1 : 0;
}

int UPDTSysPartitionFits(unsigned long capacityKb, long long extractSize) {
  // A negative need (a bad size) compares as huge: refused.
  const long long needed = SaturatedAdd(extractSize, UPDT_SYS_PART_MARGIN_KB);
  // E.g. 20480 KiB capacity and a 10240 KiB patch need 20480: not less, so it fits. A need of
  // -9760 becomes a huge unsigned value and is refused.
  return capacityKb < static_cast<unsigned long long>(needed) ? 0 : 1;
}

int UPDTUniqueMatch(const char* sysUnique, const char* patchUnique) {
  // strncmp stops at the first NUL, so shorter values are compared whole.
  return std::strncmp(sysUnique, patchUnique, kUniqueCompareLen) == 0 ? 1 : 0;
}

int UPDTSysPartitionCheck(long long extractSize) {
  const long long needed = SaturatedAdd(extractSize, UPDT_SYS_PART_MARGIN_KB);
  unsigned long capacity = 0;
  // On RAID models the capacity is the size of "/dev/md0" in bytes, read by BLKGETSIZE64 and
  // divided down to KiB.
  if (VLIBCSupportRaid() == 1) {
    const int fd = open(UPDT_RAID_DEVICE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ZLOG_ERR("Failed to open [%s]", UPDT_RAID_DEVICE);
      return 0;
    }
    unsigned long long bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      ZLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
      close(fd);
      return 0;
    }
    close(fd);
    capacity = static_cast<unsigned long>(bytes / 1024);
  } else {
    long long start = 0;
    long long id = 0;
    // Otherwise partition 1 of "/dev/sda" is measured in sectors.
    const long long sectors = RCPartitionConfigs(1, UPDT_SYS_DISK, &start, &id);
    if (sectors < 0) {
      ZLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
      return 0;
    }
    // An enlargeable partition is credited with the fixed resized capacity rather than its present
    // size.
    if (UPDTSysPartitionResizable(sectors) == 1) {
      capacity = UPDT_SYS_PART_RESIZED_KB;
    } else {
      // Two 512-byte sectors per KiB, e.g. 794624 sectors give 397312 KiB.
      capacity = static_cast<unsigned long>(sectors / 2);
    }
  }
  // needed is computed only for the log line; UPDTSysPartitionFits adds the margin itself.
  if (UPDTSysPartitionFits(capacity, extractSize) == 0) {
    ZLOG_ERR("System Partition is not sufficient. (%lu < %lld)", capacity, needed);
    return 0;
  }
  return 1;
}

int UPDTPackageSizeCheck(const char* checkName, long long packageSize, int* compared) {
  // Cleared first, so every failure before the comparison and every success leaves 0.
  if (compared != nullptr) *compared = 0;
  if (checkName == nullptr) checkName = "CheckPackageSize";
  // The volume needs strictly more free space than twice the package, e.g. 10240 KiB needs at
  // least 20481 KiB available.
  const long long needed = SaturatedDouble(packageSize);
  int result = -1;

  VLIBCListHolder paths(1024);
  // When the list cannot be set up the check fails with -1 and compared stays 0.
  if (!paths) {
    ZLOG_ERR("%s, err=%d", checkName, result);
    return result;
  }
  const ZETO_FS_PATH_FILTER filter = {"/volume", ZETO_FS_ENUM_RW};
  if (ZETOFSPathEnum(&filter, paths.ptr()) != 0) {
    ZLOG_ERR("Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
    ZLOG_ERR("%s, err=%d", checkName, result);
    return result;
  }

  const int count = paths.count();
  int external = 0;
  bool found = false;
  for (int i = 0; i < count; ++i) {
    const char* path = paths.at(i);
    VOL_PATH_INFO info = {};
    // Paths that do not parse, or that are not internal volumes, count as external.
    if (path == nullptr || ZETOVolumePathParse(path, &info) != 1 ||
        info.nKind != ZETO_VOL_PATH_INTERNAL) {
      // external counts only the paths seen before the loop stops, so after a match it can be
      // below the true number.
      ++external;
      continue;
    }
    // Available bytes are truncated to KiB before the comparison.
    const unsigned long long availKb = ZETOFSGetFSAvailSize(path) / 1024;
    if (availKb > static_cast<unsigned long long>(needed)) {
      found = true;
      break;
    }
  }
  if (found) {
    if (count != external) {
      ZLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", checkName, count,
               external);
    }
    result = 0;
  } else if (external == count) {
    result = 0;
  } else {
    ZLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", checkName, count,
             external);
    // Tells the caller that internal volumes were compared and all were too small, which is when a
    // capacity message is due.
    if (compared != nullptr) *compared = 1;
  }
  // Logged on every path that reaches here, success included with err=0.
  ZLOG_ERR("%s, err=%d", checkName, result);
  return result;
}

int CheckPackageSize(long long packageSize) {
  return UPDTPackageSizeCheck("CheckPackageSize", packageSize, nullptr);
}

void UPDTInsufficientCapacityMsgBuild(long long packageSize, char* buf, std::size_t size) {
  // The integer division comes before the +1, e.g. 1000 KiB doubles to 2000, divides to 1 and
  // prints 2.00; 10240 prints 21.00.
  const double mb = static_cast<double>(SaturatedDouble(packageSize) / 1024 + 1);
  std::snprintf(buf, size,
                "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
                "available.",
                mb);
}

namespace {

// The checks up to the volume space (steps before the network-install part).
int RunningSystemChecks(int netInstall, UPDT_PATCH_INFO* patch) {
  // The checks run in order: patch record, system partition, running system record, version gate,
  // model, volume space; the first failure is returned.
  int err = 0;
  if (UPDTPatchInfoGet(g_updtSettings.szPatchDir, patch, &err) != 0) {
    // The reader's own error number wins; a failure that set none falls back to the fixed code.
    return err != 0 ? err : UPDT_ERR_PATCH_VERSION;
  }
  if (UPDTSysPartitionCheck(patch->llExtractSize) == 0) {
    UPDT_SET_USER_MESSAGE(kSysVolumeMsg);
    return UPDT_PRECHECK_NO_SPACE;
  }
  UPDT_SYS_INFO sys = {};
  err = 0;
  if (UPDTSysInfoGet("/", &sys, &err) != 0) {
    return err != 0 ? err : UPDT_ERR_SYS_VERSION;
  }
  err = 0;
  // err is reset before each reader so a stale value from an earlier step is never returned.
  if (UPDTVersionCheck(&sys, patch, netInstall, 0, &err) != 0) {
    return err != 0 ? err : UPDT_ERR_BUILD_NOT_NEWER;
  }
  if (UPDTUniqueMatch(sys.szUnique, patch->szUnique) == 0) {
    ZLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.szUnique, patch->szUnique);
    return UPDT_PRECHECK_MODEL;
  }
  // Only running builds up to 7277 have their volumes checked; later builds skip it.
  if (sys.nBuildNumber <= UPDT_VOLUME_CHECK_MAX_BUILD) {
    int compared = 0;
    if (UPDTPackageSizeCheck("CheckPackageSize", patch->llPackageExtractSize, &compared) != 0) {
      // A failure before any volume was compared returns the same code with no user message.
      if (compared) {
        char msg[256];
        UPDTInsufficientCapacityMsgBuild(patch->llPackageExtractSize, msg, sizeof(msg));
        UPDT_SET_USER_MESSAGE(msg);
      }
      return UPDT_PRECHECK_NO_SPACE;
    }
  }
  return UPDT_PRECHECK_OK;
}

// The installed system on the disk, mounted at "/tmpRoot".
int OnDiskCheck(int netInstall, const UPDT_PATCH_INFO* patch) {
  char dev[32] = {};
  // Either failure gives UPDT_PRECHECK_ROOT_MOUNT; the unmount guard set up by UPDTPreUpdateCheck
  // still runs.
  if (VLIBCDiskSysDevicePathGet(dev, sizeof(dev)) != 0 || UPDTRootMount(dev) != 0) {
    ZLOG_ERR("fail to mount root partition at %s", ZETO_ROOT_MNT);
    return UPDT_PRECHECK_ROOT_MOUNT;
  }
  UPDT_SYS_INFO installed = {};
  int err = 0;
  if (UPDTSysInfoGet(ZETO_ROOT_MNT, &installed, &err) != 0) {
    // An unreadable record under the mount counts as no installed system, and the check passes.
    return UPDT_PRECHECK_OK;  // no installed system on the disk
  }
  err = 0;
  // The patch must also pass the version gate against the build installed on the disk.
  if (UPDTVersionCheck(&installed, patch, netInstall, 1, &err) != 0) {
    return err != 0 ? err : UPDT_ERR_BUILD_NOT_NEWER;
  }
  return UPDT_PRECHECK_OK;
}

}  // namespace

int UPDTPreUpdateCheck(int netInstall, UPDT_PATCH_INFO* patch) {
  // patch cannot be zeroed or filled when null, so this returns before any other work.
  if (patch == nullptr) {
    ZLOG_ERR("bad parameters");
    return UPDT_ERR_PATCH_VERSION;
  }
  // Zeroed first so a caller sees zero sizes and empty strings after an early failure.
  std::memset(patch, 0, sizeof(*patch));
  // "/tmpRoot" is unmounted on every way out, in network-install mode.
  VLIBCUnmountGuard unmount(ZETO_ROOT_MNT, UPDTUmount, netInstall != 0);
  // The guard is built before this call, so "/tmpRoot" mounted in OnDiskCheck is unmounted when
  // this function returns.
  const int result = RunningSystemChecks(netInstall, patch);
  // The on-disk check runs only in network-install mode and only once the running-system checks
  // passed.
  if (result != UPDT_PRECHECK_OK || netInstall == 0) return result;
  return OnDiskCheck(netInstall, patch);
}

int UPDTSmallUpdateUniqueCheck(const char* patchDir) {
  UPDT_SYS_INFO sys{};
  int err = 0;
  if (UPDTSysInfoGet("/", &sys, &err) != 0) return -1;

  const std::string path = std::string(patchDir ? patchDir : "") + "/" UPDT_PATCH_VERSION_FILE;
  struct stat st {};
  // The version file must be a regular, owner-readable, non-empty file.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size <= 0) {
    ZLOG_ERR("the file [%s] is not exist", path.c_str());
    return -1;
  }
  char unique[UPDT_UNIQUE_LEN] = {};
  // A result below 1 means no "unique" value was read from the file.
  if (VLIBCFileGetKeyValue(path.c_str(), "unique", unique, sizeof unique, 0) < 1) {
    ZLOG_ERR("Fail to Read Patch Unique");
    return -1;
  }
  // Compares UPDT_UNIQUE_LEN - 1 characters, not the 128 of UPDTUniqueMatch.
  if (strncmp(sys.szUnique, unique, UPDT_UNIQUE_LEN - 1) == 0) return 0;
  ZLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.szUnique, unique);
  return -1;
}
