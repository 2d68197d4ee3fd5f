// The simulated appliance: a throwaway appliance built inside the calling
// process, with the appliance's real absolute paths, so that the updater and
// the library functions run unmodified against it.
//
// Building an `Appliance` makes the current process enter a private mount and
// IPC namespace and chroot into a root built on a tmpfs. Everything the
// appliance consists of (mounts, loop devices, the helper process that
// captures syslog, the install flag and the serial line) disappears when the
// `Appliance` is destroyed or when the process dies. Only one appliance can be
// entered at a time per process; appliances in different processes do not see
// each other.
//
// The process must be single-threaded when an appliance is built or left
// (namespaces cannot be changed otherwise). The simulator starts no thread: it
// forks one helper process (killed with its parent).
//
// A test:
//
//   class BootLock : public zsim::ApplianceTest {};
//   TEST_F(BootLock, MountCountsTheInstallFlag) {
//     Config().boot.files["zImage"] = "kernel";
//     Boot();
//     ASSERT_EQ(0, ZETOBootMount());
//     EXPECT_EQ(1, Sim().InstallFlagCount());
//     ZETOBootUnmount();
//     EXPECT_EQ(0, Sim().InstallFlagCount());
//     EXPECT_TRUE(Sim().SyslogContains("..."));
//   }
//
// Running the updater binary of the build from a patch directory:
//
//   zsim::PatchSpec patch;                    // /volume1/upd@te with the updater
//   patch.files["VERSION"] = {"buildnumber=\"4000\"\n"};
//   Config().patches.push_back(patch);
//   Boot();
//   zsim::RunOptions opt;
//   opt.cwd = "/volume1/upd@te";
//   zsim::RunResult r = Sim().Run({"/volume1/upd@te/updater", "-k", "PRE"}, opt);
//   EXPECT_EQ(255, r.exitCode);
//   EXPECT_EQ("A:-21:      ", *zsim::ReadFile("/tmp/update.progress"));
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zsim {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

// Fixed places inside the appliance.
inline constexpr char kSimBinDir[] = "/sim/bin";          // the build's programs, read-only
inline constexpr char kSimUpdater[] = "/sim/bin/updater";  // the build's updater
inline constexpr char kPreloadLib[] = "/sim/lib/libzsim_preload.so";  // BIOS and progress interposer
inline constexpr char kStateDir[] = "/.zetosim";           // the simulator's own files

// key -> value of a key-value file, written as key="value" lines in key order.
using KeyValues = std::map<std::string, std::string>;
// file name (relative, may contain '/') -> bytes.
using FileMap = std::map<std::string, std::string>;

struct FileSpec {
  std::string content;
  mode_t mode = 0644;
};

enum class VolumeKind {
  Tmpfs,  // size-limited tmpfs
  Ext4,   // ext4 image on a loop device
};

struct VolumeSpec {
  std::string path = "/volume1";  // mount point: "/volume1", "/volumeUSB1/usbshare1", ...
  std::uint64_t sizeBytes = 256 * MiB;
  VolumeKind kind = VolumeKind::Tmpfs;
  bool readOnly = false;
  std::string device;  // device name for the generated volume table row; empty: derived
  // Ext4 only: the device starts as a copy of this host image (sizeBytes is
  // then its size) instead of a new file system, and is recorded (see
  // ApplianceConfig::recordDir).
  std::string image;
  bool recorded = false;
};

// A file system to create on a device: type "ext2", "ext3" or "ext4" with the
// given files; an empty type leaves the device unformatted (zero bytes).
struct FsSpec {
  std::string type = "ext2";
  FileMap files;
};

// /dev/zetoboot1 (factory partition) or /dev/zetoboot2 (boot partition).
struct PartitionSpec {
  bool present = true;  // false: no device node at all
  std::uint64_t sizeBytes = 16 * MiB;
  std::string fsType = "ext2";  // "" leaves it unformatted (mounts fail with EINVAL)
  FileMap files;
  std::string image;      // a host image to start from (copied) instead of sizeBytes, fsType, files
  bool recorded = false;  // see ApplianceConfig::recordDir
};

// /dev/md0: a loop device of exactly sizeBytes (a multiple of 512).
struct BlockSpec {
  bool present = false;
  std::uint64_t sizeBytes = 64 * MiB;
  FsSpec fs{"", {}};  // unformatted unless told
  std::string image;      // a host image to start from (copied) instead of sizeBytes and fs
  bool recorded = false;  // see ApplianceConfig::recordDir
};

// /dev/sda: a loop device with a real partition table, written by
// /sbin/sfdisk from `sfdiskScript` (sfdisk's input format, e.g.
// "label: dos\nstart=2048, size=65536, type=83\n"). Every partition N of the
// table also gets a block node /dev/sdaN (a loop device over its range);
// partitions named in `partitionFs` are formatted with those files.
struct DiskSpec {
  bool present = false;
  std::uint64_t sizeBytes = 128 * MiB;
  std::string sfdiskScript;
  std::map<int, FsSpec> partitionFs;
};

// A patch directory: files given inline and/or copied from a host directory,
// plus (by default) the build's updater binary as "updater".
struct PatchSpec {
  std::string path = "/volume1/upd@te";
  std::string hostDir;  // copied recursively (cp -a) when not empty
  std::map<std::string, FileSpec> files;  // relative name -> content
  bool withUpdater = true;
};

struct ApplianceConfig {
  KeyValues defaultsInfo;  // /etc.defaults/zetoinfo.conf
  KeyValues info;          // /etc/zetoinfo.conf
  KeyValues version;       // /etc.defaults/VERSION
  // Arbitrary files (absolute appliance path), written after everything else
  // (volumes mounted, patches copied); parents are created. A file given here
  // replaces what the maps above or the patches put at the same path.
  std::map<std::string, FileSpec> files;
  // Empty files under /tmp, e.g. ".dualhead" -> "/tmp/.dualhead".
  std::vector<std::string> tmpMarkers;
  // Paths removed at the very end (e.g. "/etc.defaults/VERSION").
  std::vector<std::string> absent;
  bool initrd = true;  // "/initrd" exists (running system); false: network install

  std::vector<VolumeSpec> volumes{VolumeSpec{}};
  // Content of /run/zetostorage/volumetab. Unset: one row per volume
  // "<device> <path> normal none <location> cnr-internal" with the location
  // from the path ("/volumeUSB" loc-usb, "/volumeSATA" loc-esata, "/volumeX"
  // loc-eunit, else loc-internal). Set it to "" for an empty table, or list
  // "/run/zetostorage/volumetab" in `absent` for none.
  std::optional<std::string> volumeTab;

  PartitionSpec factory;  // /dev/zetoboot1
  PartitionSpec boot;     // /dev/zetoboot2
  BlockSpec md0;          // /dev/md0
  DiskSpec sda;           // /dev/sda

  // /proc/sys/kernel/zeto_hw_version and zeto_hw_revision; unset: no file.
  std::optional<std::string> hwVersion = std::string("BX1019+\n");
  std::optional<std::string> hwRevision = std::string("");

  int biosModel = 1;          // answer of the model query ioctl on /dev/zetobios
  int biosCommandResult = 0;  // answer of each command ioctl

  std::vector<PatchSpec> patches;

  std::uint64_t rootSizeBytes = 512 * MiB;  // the tmpfs holding "/"

  // Recording block devices. A device marked `recorded` (boot and factory
  // partitions, /dev/md0, ext4 volumes) is a loop device over a file of the
  // simulator's recording file system, which logs every write and flush
  // that reaches the device. Into this host directory (which must exist)
  // go, per recorded device NAME ("zetoboot1", "zetoboot2", "md0",
  // "volume1" for the first volume, ...): NAME.img, the device as built,
  // and NAME.log, everything that reached it since, read with
  // sim/block_log.h. Once built, the appliance flushes its recorded devices,
  // so that all it wrote while building is durable in the log.
  std::string recordDir;
};

struct SyslogLine {
  int priority = 0;  // severity, LOG_EMERG..LOG_DEBUG
  int facility = 0;  // LOG_USER etc. (already shifted, as in <syslog.h>)
  std::string ident;  // program tag, with "[pid]" if logged with LOG_PID
  std::string text;   // the message as the program formatted it
  std::string raw;    // the whole datagram
};

// One command request (0xC0904B01) seen on /dev/zetobios.
struct BiosRecord {
  std::int64_t command = 0;
  std::int64_t length = 0;
  std::string data;  // the 128 data bytes
  std::array<unsigned char, 144> raw{};
};

struct MountEntry {
  std::string device, mountPoint, type, options;
};

// The head of /tmp/update.progress at one moment.
struct ProgressRecord {
  char phase = 0;  // 0 when the text is not a progress record
  int value = 0;
  std::string raw;
  std::int64_t timeNs = 0;  // CLOCK_MONOTONIC when it was recorded (history only)
};
ProgressRecord ParseProgress(const std::string& raw);

struct RunOptions {
  std::map<std::string, std::string> env;  // added to PATH, HOME, LANG and LD_PRELOAD
  std::string cwd = "/";
  std::string stdinData;
  bool preload = true;  // load the BIOS and progress interposer (needed by the updater)
  bool pollProgress = false;  // also sample /tmp/update.progress while the program runs
  int timeoutSeconds = 300;   // killed (SIGKILL) after this
};

struct RunResult {
  int status = -1;    // raw wait status
  int exitCode = -1;  // WEXITSTATUS, -1 when killed by a signal
  int signal = 0;     // terminating signal, 0 when it exited
  bool timedOut = false;
  std::string out, err;
  // With pollProgress: the distinct successive non-empty heads of
  // /tmp/update.progress seen while the program ran (sampled under a shared
  // flock; records replaced within a fraction of a millisecond are missed,
  // Appliance::ProgressHistory() has them all).
  std::vector<std::string> progressSamples;
};

// An exclusive open of a block node (mounts of it get EBUSY while held).
class DeviceHold {
 public:
  DeviceHold() = default;
  explicit DeviceHold(int fd) : fd_(fd) {}
  DeviceHold(DeviceHold&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DeviceHold& operator=(DeviceHold&& o) noexcept;
  ~DeviceHold();
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Appliance {
 public:
  // Builds the appliance and enters it. Throws std::runtime_error when it
  // cannot be built; the process is then back where it was.
  explicit Appliance(const ApplianceConfig& config);
  // Leaves the appliance: helper stopped, root and namespaces left, loop
  // devices released.
  ~Appliance();
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  const ApplianceConfig& config() const;

  // Files of a boot partition (n = 1: /dev/zetoboot1, 2: /dev/zetoboot2),
  // name (relative path) -> bytes, directories left out. Reads through the
  // current mount when the device is mounted, else mounts it read-only at a
  // private place and unmounts it again. Throws when it cannot be read.
  FileMap BootFiles(int n);

  std::vector<MountEntry> Mounts() const;  // /proc/mounts, in order
  std::optional<MountEntry> MountedAt(const std::string& mountPoint) const;  // last entry there
  // Mounts added since the appliance was built (what a program left mounted).
  std::vector<MountEntry> ExtraMounts() const;

  // Runs a program inside the appliance and waits for it.
  RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

  // Every record in /tmp/update.progress as it stood each time a process
  // released an exclusive flock on it (the file's first bytes, up to 64), in
  // order, from this process and from programs run with the interposer.
  std::vector<std::string> ProgressHistory() const;
  std::vector<ProgressRecord> ProgressRecords() const;

  // Everything logged to /dev/log so far, in arrival order.
  std::vector<SyslogLine> Syslog();
  std::vector<std::string> SyslogTexts();
  bool SyslogContains(const std::string& needle);  // any text contains it
  void ClearSyslog();

  // Reference count of /proc/sys/kernel/zeto_install_flag: "1" adds one, "0"
  // takes one away. InstallFlagBytes() is everything written, in order.
  int InstallFlagCount();
  std::string InstallFlagBytes();

  // Bytes written to /dev/ttyS1 so far.
  std::string SerialBytes();

  // /dev/zetobios: command records seen, the number of model queries, and the
  // answers (changeable while the appliance runs).
  std::vector<BiosRecord> BiosRecords() const;
  int BiosModelQueries() const;
  void SetBiosModel(int answer);
  void SetBiosCommandResult(int answer);

  DeviceHold HoldDeviceExclusive(const std::string& blockNode);

  // Host loop devices in use ("/dev/loop7" -> appliance node "/dev/zetoboot2").
  std::map<std::string, std::string> LoopDevices() const;
  pid_t HelperPid() const;
  // The process serving the recording file system, -1 when nothing is recorded.
  pid_t RecorderPid() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The host's programs a simulator run uses: those installed beside an
// installed zetosim, otherwise the build's.
struct HostTools {
  std::string binDir;  // zetosim, mkpatch and zeto-cksum
  std::string updater;
};
const HostTools& Tools();

// File helpers with appliance paths (valid inside an appliance).
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);  // creates parents
bool Exists(const std::string& path);
void MakeDirs(const std::string& path, mode_t mode = 0755);
void RemoveAll(const std::string& path);
std::string KeyValueText(const KeyValues& kv);  // key="value" lines

// GoogleTest fixture: adjust Config(), then Boot(); TearDown leaves.
class ApplianceTest : public ::testing::Test {
 protected:
  ApplianceConfig& Config() { return config_; }
  // Builds and enters the appliance. When that fails the process ends with a
  // message (nothing may run on the host's real paths).
  Appliance& Boot();
  Appliance& Sim();  // the booted appliance
  void TearDown() override;

 private:
  ApplianceConfig config_;
  std::unique_ptr<Appliance> sim_;
};

}  // namespace zsim
