// Update patches and a standard appliance for the scenarios of the normal
// update run, the run modes, the demonstration and the benchmark.
//
// A patch is built on the host before the appliance boots: boot images,
// "VERSION" with every key the updater reads, a real xz-compressed system
// archive "hda1.tgz", package images, the build's updater and a
// "checksum.zeto" whose lines are written by the product's own manifest
// writer with the checksum tool of the build. The result goes into the
// appliance configuration as an inline patch.
//
//   zfix::Appliance base;                     // defaults below
//   zfix::ApplyBase(Config(), base);          // system, partitions, volume
//   zfix::Patch p = zfix::AddPatch(Config(), {});
//   Boot();
//   auto r = Sim().Run({zfix::kUpdater}, {.cwd = zfix::kPatchDir});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/outcome.h"
#include "sim/sim.h"

namespace zfix {

inline constexpr char kUnique[] = "zeto_x86_bx1019p";
inline constexpr char kPatchDir[] = "/volume1/upd@te";
inline constexpr char kUpdater[] = "/volume1/upd@te/updater";
inline constexpr char kVolume[] = "/volume1";
inline constexpr char kBackupDir[] = "/volume1/zetob@ckup";
inline constexpr char kMigrationDev[] = "/dev/md0";

// The boot image files of the table: patch name -> name on the boot
// partition ("vender" becomes "vendor").
const std::map<std::string, std::string>& ImageNames();

// Deterministic bytes: incompressible (like compressed kernels) or text.
std::string RandomBytes(std::size_t n, std::uint64_t seed);
std::string TextBytes(std::size_t n, std::uint64_t seed);

// The appliance before the update.
struct Appliance {
  std::string build = "7400";  // running system's build number
  std::string major = "7", minor = "0";
  std::string unique = kUnique;
  std::size_t zImageBytes = 1200 * 1024;  // the old images
  std::size_t rdBytes = 1800 * 1024;
  std::uint64_t bootPartitionBytes = 16 * zsim::MiB;
  std::uint64_t volumeBytes = 256 * zsim::MiB;
  std::uint64_t md0Bytes = 128 * zsim::MiB;  // system root partition (RAID model), ext2
  int grubVersion = 3;                        // GRUB_VER of the factory partition
};

// Old boot partition content (with its manifest) of the appliance.
struct BootState {
  zsim::FileMap files;
};

// Fills config: zetoinfo.conf (unique, supportraid=yes), VERSION, /dev/md0
// with ext2, the boot partition with the old images and their manifest, the
// factory partition with GRUB_VER and a boot loader, one volume. Answers the
// old boot partition content.
BootState ApplyBase(zsim::ApplianceConfig& config, const Appliance& a = {});

struct PatchOptions {
  std::string dir = kPatchDir;
  std::string unique = kUnique;
  std::string major = "7", minor = "1", build = "7500";
  std::size_t zImageBytes = 1500 * 1024;
  std::size_t rdBytes = 2500 * 1024;
  std::size_t archiveBytes = 3 * zsim::MiB;  // tar payload of hda1.tgz; 0: no archive
  bool corruptArchive = false;               // hda1.tgz: xz header, then garbage
  bool packages = true;                      // "packages" directory with two images
  bool indexdb = true;                       // "indexdb.txz"
  bool hdpack = true;                        // "zetohdpack_img.txz"
  bool biosRom = true;                       // "bios.ROM"
  bool vender = false;                       // "vender" (installed under that name, its
                                             // manifest line is looked up as "vendor")
  bool bootLoader = false;                   // "ZetoBootLoader.efi" and "GRUB_VER"
  int grubVersion = 4;
  // Further files of the patch (with manifest lines unless unlisted).
  std::map<std::string, zsim::FileSpec> extraFiles{};
  // Standard files left out of the patch (e.g. "grub_cksum.zeto").
  std::set<std::string> omit{};
  // Files that get no manifest line.
  std::set<std::string> unlisted{};
  // Files whose manifest line is computed from other bytes (a corrupt image).
  std::map<std::string, std::string> lineFrom{};
  // VERSION keys replaced; an empty value drops the key.
  std::map<std::string, std::string> version{};
};

struct Patch {
  std::string dir;
  zsim::FileMap files;       // every file of the patch, relative name -> bytes
  std::string manifest;      // its checksum.zeto
  zsim::FileMap bootSet;     // what a good install leaves: boot names -> bytes
  std::string tar;           // the bytes hda1.tgz decompresses to
  std::string archive;       // hda1.tgz itself
  std::vector<std::string> migrationFiles;  // the names the System Migration copy takes
};

// Builds a patch and adds it to config.patches. Throws std::runtime_error
// when a tool fails.
Patch AddPatch(zsim::ApplianceConfig& config, const PatchOptions& options = {});

// The same patch built by the release tool: the images, packages and system
// tree of AddPatch (o.lineFrom, o.unlisted and o.version are not passed on)
// handed to "mkpatch build" in hostDir (replaced), checked with "mkpatch
// verify", and what mkpatch wrote added to config.patches. The tools' output
// is appended to *log when given. Throws when either tool fails.
Patch AddMkpatchPatch(zsim::ApplianceConfig& config, const PatchOptions& options, const std::string& hostDir,
                      std::string* log = nullptr);

// The host command line of "mkpatch VERB ARGS..." of this build.
std::string MkpatchCommand(const std::string& verb, const std::vector<std::string>& args);

// "mkpatch verify" of this build's checksum tool on dir: its exit status.
int MkpatchVerify(const std::string& dir, std::string* log = nullptr);

// Runs a host command line; its output (stdout and stderr) is appended to
// *log when given. Answers the exit status, -1 when it did not exit.
int HostCommand(const std::string& cmd, std::string* log = nullptr);

// The manifest line of a file with these bytes under this name, written by
// the product's writer (random sample offset).
std::string ManifestLine(const std::string& name, const std::string& bytes);

// The trailer line of a manifest made of these lines (their totals); throws
// when a line does not parse.
std::string ManifestTrailer(const std::string& lines);

// What the boot partition holds, judged by its manifest and its images
// (the judgement of sim/outcome.h).
using zsim::BootSet;
using zsim::BootSetName;
// Inside the appliance: compares /dev/zetoboot2 with the old content and
// with the patch's images, and runs the manifest verifier on a copy.
BootSet ClassifyBoot(zsim::Appliance& sim, const BootState& old, const Patch& patch,
                     std::string* why = nullptr);
// The same judgement of the files of a boot partition (name -> bytes),
// inside an appliance or on the host.
BootSet ClassifyBootFiles(const zsim::FileMap& files, const BootState& old, const Patch& patch,
                          std::string* why = nullptr);

// Flips a byte in the middle of zImage on the boot partition in each
// verification pause of the updater (progress "P:60", the partition not
// mounted, the image as installed), at most `times` times. Runs as a child
// process inside the appliance and takes the boot lock for its change, as
// every program of the appliance does.
class BootCorruptor {
 public:
  BootCorruptor(const std::string& installedImage, int times);
  ~BootCorruptor();
  BootCorruptor(const BootCorruptor&) = delete;
  BootCorruptor& operator=(const BootCorruptor&) = delete;
  int Count() const;  // corruptions done so far
  void Stop();

 private:
  pid_t pid_ = -1;
  int* shared_ = nullptr;
};

// A child process inside the appliance that feeds a FIFO standing in for
// "hda1.tgz" in pieces (so that the decompression takes a known time) and,
// optionally, kills a process of the decompression once it runs.
class SlowArchive {
 public:
  enum class Kill { None, Xz, Child };
  // Replaces <patchDir>/hda1.tgz by a FIFO; bytes are written in `pieces`
  // parts with `pauseMs` between them.
  SlowArchive(const std::string& patchDir, const std::string& bytes, int pieces, int pauseMs,
              Kill kill = Kill::None);
  ~SlowArchive();
  SlowArchive(const SlowArchive&) = delete;
  SlowArchive& operator=(const SlowArchive&) = delete;
  // Waits for the feeder; answers 1 when it killed its target, 0 otherwise.
  int Finish();

 private:
  pid_t pid_ = -1;
};

// A program run inside the appliance in the background (the run itself
// happens in a child of this process), so that the caller can watch it.
class BackgroundRun {
 public:
  BackgroundRun(zsim::Appliance& sim, const std::vector<std::string>& argv, const zsim::RunOptions& options);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  // true once the program has ended; then *exitCode is its exit status (-1
  // when it was killed).
  bool Done(int* exitCode);
  int Wait();
  // The program's process while it runs, or -1.
  pid_t ProgramPid() const;

 private:
  pid_t runner_ = -1;
  int result_ = -1;  // read end of the runner's report
  int exitCode_ = -1;
  bool done_ = false;
};

// Peak resident size (VmHWM, KiB) of a running process, or -1.
long PeakRssKiB(pid_t pid);

// Of a process: its command name ("" when gone), its state letter ('T'
// when stopped; 0 when gone) and its parent (-1 when gone).
std::string ProcComm(pid_t pid);
char ProcState(pid_t pid);
pid_t ProcParent(pid_t pid);

// The processes of this appliance (the caller's mount namespace) that run
// as uid, with command name comm ("" for any). Other appliances on the same
// host are never counted or touched.
std::vector<pid_t> ApplianceProcessesOf(uid_t uid, const std::string& comm = "");
// Kills (SIGKILL) and forgets them.
void KillApplianceProcessesOf(uid_t uid);

// Runs the updater of the patch in dir with arguments, with the progress
// polled. The updater is started as "<dir>/updater" from dir.
zsim::RunResult RunUpdater(zsim::Appliance& sim, const std::vector<std::string>& args = {},
                           const std::string& dir = kPatchDir, zsim::RunOptions options = {});

// Progress records of the run as "P:60" texts, in order, consecutive
// repeats kept.
std::vector<std::string> ProgressTexts(zsim::Appliance& sim);

// The last progress record ("P:-21").
std::string LastProgress(zsim::Appliance& sim);

// Inside the appliance: the files of the System Migration copy
// ("/.zeto/patch" of /dev/md0), read through a private read-only mount.
zsim::FileMap MigrationCopy();

// Value of the boot semaphore, -1 when the set does not exist.
int BootSemValue();

// Lines of syslog containing needle.
int SyslogCount(zsim::Appliance& sim, const std::string& needle);

// Builders of appliance settings (members left out keep their defaults): a
// volume, and a patch directory of these files without an updater.
zsim::VolumeSpec Vol(const std::string& path, std::uint64_t sizeBytes, bool readOnly = false);
zsim::PatchSpec PatchAt(const std::string& path, std::map<std::string, zsim::FileSpec> files = {});

}  // namespace zfix
