// Update patches and the standard appliance of the update scenarios.
#include "tests/patch_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "boot/boot_cksum.h"
#include "boot/boot_lock.h"
#include "lib/core/shell_quote.h"
#include "sim/outcome.h"

#ifndef ZFIX_CKSUM_TOOL
#error "ZFIX_CKSUM_TOOL: the build's checksum tool"
#endif
#ifndef ZFIX_UPDATER
#error "ZFIX_UPDATER: the build's updater"
#endif
#ifndef ZFIX_MKPATCH
#error "ZFIX_MKPATCH: the build's patch builder"
#endif

namespace fs = std::filesystem;

namespace zfix {
namespace {

// Every failure in this file ends here: the message gets a fixed prefix and is thrown as
// std::runtime_error, so callers see which fixture step broke.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("patch fixture: " + what); }

// The fixture is taken to run inside the simulated appliance exactly when zsim::kStateDir exists;
// ManifestLine and ClassifyBootFiles use this to choose between the appliance's default checksum
// setup and the build's host tool.
bool InsideAppliance() { return access(zsim::kStateDir, F_OK) == 0; }

// Reads the whole file as raw bytes, in binary mode so no newline translation happens; a missing
// or unreadable file throws instead of returning an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent directories are created first, so nested names such as "packages/zeto-base.spk" can be
// written directly; an existing file is truncated, and a failed flush throws.
void WriteAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) Fail("cannot write " + path);
}

// Throws when system() itself cannot run, when the shell is ended by a signal, or when the command
// exits with any nonzero status.
void Shell(const std::string& cmd) {
  int st = system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) Fail("command failed: " + cmd);
}

// A scratch directory of the fixture, removed with it.
class Scratch {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
  // std::string passed through data().
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "zfix-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp");
    dir_ = tmpl;
  }
  // The whole tree is removed with an error_code, so a cleanup failure is ignored rather than
  // thrown from a destructor.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// A xorshift step on 64-bit state. An all-zero state would stay zero forever, which is why every
// caller forces its seed odd before the first step.
std::uint64_t Mix(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// Hashes the text by xoring in each byte and then multiplying. The final OR with 1 makes the
// result odd, and so nonzero. The same build string always yields the same seed, so images are
// reproducible between runs.
std::uint64_t SeedOf(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h | 1;
}

// buildphase is always "0", and productversion is joined from the parts: major "7" and minor "1"
// give "7.1".
zsim::KeyValues VersionKeys(const std::string& major, const std::string& minor, const std::string& build) {
  return {{"majorversion", major},
          {"minorversion", minor},
          {"buildphase", "0"},
          {"productversion", major + "." + minor},
          {"buildnumber", build}};
}

// Rounds up to whole KiB: 0 bytes gives "0", 1 byte gives "1", 1024 gives "1", 1025 gives "2".
std::string KiBText(std::uint64_t bytes) { return std::to_string((bytes + 1023) / 1024); }


// Concatenates one manifest line per file, in the map's iteration order. No trailer is added,
// unlike the patch manifest in AddPatch.
std::string ManifestOf(const zsim::FileMap& files) {
  std::string lines;
  for (const auto& [name, bytes] : files) lines += ManifestLine(name, bytes);
  return lines;
}

// The old or new images of a release, by boot-partition name.
zsim::FileMap ReleaseBootImages(const std::string& build, std::size_t zImage, std::size_t rd) {
  // Each image gets its own offset from the build's seed, so the four files differ from one
  // another. A different build string changes all four, which is how the old images of ApplyBase
  // differ from the new ones of AddPatch.
  const std::uint64_t seed = SeedOf(build);
  return {{"zImage", RandomBytes(zImage, seed + 1)},
          {"rd.gz", RandomBytes(rd, seed + 2)},
          {"grub_cksum.zeto", TextBytes(2048, seed + 3)},
          {"vendor", TextBytes(512, seed + 4)}};
}

// Whether the process shares this process's mount namespace, i.e. runs in
// the same simulated appliance.
bool InThisAppliance(pid_t pid) {
  // Mount namespaces are compared through the text of their /proc links. If either link cannot be
  // read (for example, the process has exited), the answer is false, so the process is skipped.
  std::error_code ec;
  const auto mine = fs::read_symlink("/proc/self/ns/mnt", ec);
  if (ec) return false;
  const auto theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec);
  return !ec && theirs == mine;
}

// Only entries whose whole name parses as a positive number count: for a name such as "self",
// strtol stops at the first character, so end does not point at the terminator and the entry is
// skipped.
std::vector<pid_t> Processes() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// Each line's first two fields are the device and the mount point; getline discards the rest of
// the line before the next read.
bool BootMountPresent() {
  std::ifstream in("/proc/mounts");
  for (std::string dev, mnt, rest; in >> dev >> mnt && std::getline(in, rest);) {
    if (mnt == ZETO_BOOT_MNT) return true;
  }
  return false;
}

// Only the first line is read; a missing file yields an empty string, which never matches a
// "P:60:" prefix.
std::string ProgressHead() {
  std::ifstream in("/tmp/update.progress");
  std::string s;
  std::getline(in, s);
  return s;
}

// A pid of zero or less means nothing to stop. waitpid is retried on EINTR so the child is really
// reaped, and pid is reset to -1 so that a second call (Stop, then the destructor) does nothing.
void KillAndReap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace

// Yields an empty string when the process has gone, because the stream fails and getline leaves c
// empty.
std::string ProcComm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(in, c);
  return c;
}

namespace {

// The fields of /proc/<pid>/stat after the command name, or "".
std::string StatAfterName(pid_t pid) {
  // The command name may itself contain spaces or ')', so the last ')' marks its end. "+2" skips
  // ") ": for "42 (up date) S 1 ..." the result is "S 1 ...". If there is no ')' or nothing
  // follows it, the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  const auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? std::string() : s.substr(close + 2);
}

}  // namespace

// The state letter is the first field after the name; 0 when the stat line could not be read.
char ProcState(pid_t pid) {
  const std::string rest = StatAfterName(pid);
  return rest.empty() ? 0 : rest[0];
}

// The state letter is read first so the parent pid is the second field. On an empty stat line,
// extracting the character fails, the stream stays failed, and ppid keeps -1.
pid_t ProcParent(pid_t pid) {
  std::istringstream rest(StatAfterName(pid));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// zsim::ManifestTrailer signals an unparsable line with an empty trailer; this wrapper turns that
// into an exception so a bad line cannot slip into a patch.
std::string ManifestTrailer(const std::string& lines) {
  const std::string trailer = zsim::ManifestTrailer(lines);
  if (trailer.empty()) Fail("bad manifest line in " + lines);
  return trailer;
}


// Patch name on the left, boot-partition name on the right. Only "vender" differs; AddPatch looks
// up the boot-side name in ReleaseBootImages, which uses "vendor".
const std::map<std::string, std::string>& ImageNames() {
  static const std::map<std::string, std::string> kNames = {
      {"zImage", "zImage"}, {"rd.gz", "rd.gz"}, {"vender", "vendor"}, {"grub_cksum.zeto", "grub_cksum.zeto"}};
  return kNames;
}

// Each step of Mix supplies 8 bytes; the last step copies only what is left. For example, n=10
// takes two steps, and the second copies 2 bytes. The seed is forced odd so the state is never
// zero.
std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t s = seed | 1;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = Mix(s);
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Words are separated by a space, or by a newline when the second bits of v are divisible by 9. A
// number is sometimes appended. The loop overshoots n and resize trims the text to exactly n
// bytes.
std::string TextBytes(std::size_t n, std::uint64_t seed) {
  static const char* const kWords[] = {"volume", "share", "service", "package", "kernel", "config",
                                       "upgrade", "storage", "network", "module", "library", "index"};
  std::string out;
  out.reserve(n + 16);
  std::uint64_t s = seed | 1;
  while (out.size() < n) {
    std::uint64_t v = Mix(s);
    out += kWords[v % 12];
    out += (v >> 8) % 9 == 0 ? '\n' : ' ';
    if ((v >> 16) % 5 == 0) out += std::to_string((v >> 20) % 100000);
  }
  out.resize(n);
  return out;
}

// The file is written alone into a fresh scratch directory. The manifest writer then leaves its
// output file beside it, and that output is read back as the line. The scratch directory goes away
// on return.
std::string ManifestLine(const std::string& name, const std::string& bytes) {
  Scratch s;
  const std::string path = s.dir() + "/" + name;
  WriteAll(path, bytes);
  ZETO_CKSUM_ENV env{ZFIX_CKSUM_TOOL, ZETO_CKSUM_TMP};
  // Inside the appliance the default checksum environment is used; on the host, the build's
  // checksum tool is used.
  const ZETO_CKSUM_ENV* use = InsideAppliance() ? ZETOCksumEnvDefault() : &env;
  // The working directory is saved and restored around the writer, so whatever the writer does to
  // it does not affect later relative paths of the caller.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) Fail("getcwd");
  int rc = ZETOCksumFileWriteEnv(path.c_str(), use);
  if (chdir(cwd) != 0) Fail("chdir back");
  if (rc != 0) Fail("manifest writer failed for " + name);
  return ReadAll(s.dir() + "/" ZETO_CKSUM_FILE);
}

// Appliance-side counterpart of AddPatch: the running system's version and images come from
// a.build, so they differ from a patch built for another build.
BootState ApplyBase(zsim::ApplianceConfig& config, const Appliance& a) {
  config.defaultsInfo["unique"] = a.unique;
  config.defaultsInfo["supportraid"] = "yes";
  config.version = VersionKeys(a.major, a.minor, a.build);
  config.md0.present = true;
  config.md0.sizeBytes = a.md0Bytes;
  config.md0.fs = zsim::FsSpec{"ext2", {}};
  zsim::VolumeSpec vol;
  vol.path = kVolume;
  vol.sizeBytes = a.volumeBytes;
  config.volumes = {vol};

  // The progress file of an earlier update, as the web UI finds it.
  config.files["/tmp/update.progress"] = zsim::FileSpec{"R:0:      ", 0644};

  // The old boot content is the images plus their manifest. The same map is returned to the
  // caller, so ClassifyBoot can later compare the partition against exactly what was installed.
  BootState old;
  zsim::FileMap images = ReleaseBootImages(a.build, a.zImageBytes, a.rdBytes);
  old.files = images;
  old.files[ZETO_CKSUM_FILE] = ManifestOf(images);
  config.boot.sizeBytes = a.bootPartitionBytes;
  config.boot.fsType = "ext2";
  config.boot.files = old.files;

  // Offset +9 keeps the loader's bytes apart from the four boot images, which use seed offsets +1
  // to +4.
  const std::string loader = RandomBytes(96 * 1024, SeedOf(a.build) + 9);
  config.factory.fsType = "ext2";
  config.factory.files = {{"GRUB_VER", "GRUB_VERSION=" + std::to_string(a.grubVersion) + "\n"},
                          {"EFI/boot/ZetoBootLoader.efi", loader},
                          {"EFI/boot/" ZETO_CKSUM_FILE, ManifestLine("ZetoBootLoader.efi", loader)}};
  return old;
}

// The patch's boot images, files, VERSION and manifest are all derived from o. The manifest is
// built last, because it covers every top-level file already in p.files except itself.
Patch AddPatch(zsim::ApplianceConfig& config, const PatchOptions& o) {
  Patch p;
  p.dir = o.dir;
  const std::uint64_t seed = SeedOf(o.build);
  // Any file named in o.omit is left out of the patch. The updater is the exception, since it is
  // added without this check.
  auto want = [&](const std::string& name) { return o.omit.count(name) == 0; };

  // Boot images under their patch names.
  zsim::FileMap boot = ReleaseBootImages(o.build, o.zImageBytes, o.rdBytes);
  // Each image goes in under its patch name, and into bootSet under its boot name. "vender" is
  // included only when o.vender is set.
  for (const auto& [patchName, bootName] : ImageNames()) {
    if (!want(patchName) || (patchName == "vender" && !o.vender)) continue;
    p.files[patchName] = boot[bootName];
    p.bootSet[bootName] = boot[bootName];
  }
  // The seed offsets +20 and +21 keep these files distinct from the boot images and from each
  // other.
  if (o.biosRom && want("bios.ROM")) p.files["bios.ROM"] = RandomBytes(256 * 1024, seed + 20);
  if (o.bootLoader) {
    p.files["ZetoBootLoader.efi"] = RandomBytes(128 * 1024, seed + 21);
    p.files["GRUB_VER"] = "GRUB_VERSION=" + std::to_string(o.grubVersion) + "\n";
  }

  // The system archive: a real tree packed with tar and xz.
  std::uint64_t packagesBytes = 0;
  // The payload is split in half: binary library bytes, and text split between two files. With the
  // default 3 MiB this gives 1.5 MiB binary and 768 KiB for each text file, plus the small config
  // files.
  if (o.archiveBytes > 0 && want("hda1.tgz")) {
    Scratch s;
    const std::string tree = s.dir() + "/tree";
    const std::size_t binary = o.archiveBytes / 2;
    const std::size_t text = o.archiveBytes - binary;
    WriteAll(tree + "/usr/lib/libzeto.so", RandomBytes(binary, seed + 30));
    WriteAll(tree + "/usr/share/doc/release-notes.txt", TextBytes(text / 2, seed + 31));
    WriteAll(tree + "/etc.defaults/zetoinfo.conf", "unique=\"" + o.unique + "\"\n");
    WriteAll(tree + "/etc.defaults/VERSION",
             zsim::KeyValueText(VersionKeys(o.major, o.minor, o.build)));
    WriteAll(tree + "/var/lib/manifest.txt", TextBytes(text - text / 2, seed + 32));
    const std::string tar = s.dir() + "/hda1.tar", xz = s.dir() + "/hda1.tgz";
    // Numeric owners and a fixed mtime make the tar bytes depend only on the tree, so equal
    // options give an equal archive.
    Shell("tar -C " + VLIBCShellQuote(tree) + " --numeric-owner --mtime=@1500000000 -cf " + VLIBCShellQuote(tar) +
          " .");
    // xz runs at level 0 with one thread. p.tar keeps the uncompressed bytes, which VERSION's
    // extractsize is derived from.
    Shell("/usr/bin/xz -0 -T1 -c " + VLIBCShellQuote(tar) + " > " + VLIBCShellQuote(xz));
    p.tar = ReadAll(tar);
    p.archive = ReadAll(xz);
    if (o.corruptArchive) {
      // A whole xz header, then bytes that are no xz stream.
      std::string bad = RandomBytes(p.archive.size(), seed + 33);
      // The first 32 bytes of the real stream are kept and the rest is replaced by random bytes of
      // the same length, so the archive size does not change.
      p.archive = p.archive.substr(0, 32) + bad.substr(32);
    }
    p.files["hda1.tgz"] = p.archive;
  }
  if (o.packages && want("packages")) {
    // Two 160 KiB images make packagesBytes 327680, which becomes packageextractsize "320". Their
    // names contain '/', so they get no manifest line of their own.
    for (const char* name : {"zeto-base.spk", "zeto-media.spk"}) {
      std::string bytes = RandomBytes(160 * 1024, SeedOf(name) + seed);
      packagesBytes += bytes.size();
      p.files[std::string("packages/") + name] = bytes;
    }
  }
  if (o.indexdb && want("indexdb.txz")) p.files["indexdb.txz"] = RandomBytes(48 * 1024, seed + 40);
  if (o.hdpack && want("zetohdpack_img.txz")) p.files["zetohdpack_img.txz"] = RandomBytes(64 * 1024, seed + 41);
  // Extra files are assigned last, so one with a standard name replaces the generated content.
  for (const auto& [name, f] : o.extraFiles) p.files[name] = f.content;

  // VERSION with every key the updater reads.
  zsim::KeyValues v = VersionKeys(o.major, o.minor, o.build);
  v["unique"] = o.unique;
  // Sizes are in rounded-up KiB. An omitted or disabled indexdb or hdpack image gives "0".
  v["extractsize"] = KiBText(p.tar.size());
  v["packageextractsize"] = KiBText(packagesBytes);
  v["indexdbextractsize"] = KiBText(p.files.count("indexdb.txz") ? p.files["indexdb.txz"].size() : 0);
  v["zetohdpackimgextractsize"] =
      KiBText(p.files.count("zetohdpack_img.txz") ? p.files["zetohdpack_img.txz"].size() : 0);
  // Overrides are applied after the computed keys, so they can replace any key; an empty value
  // removes the key entirely.
  for (const auto& [k, val] : o.version) {
    if (val.empty()) {
      v.erase(k);
    } else {
      v[k] = val;
    }
  }
  if (want("VERSION")) p.files["VERSION"] = zsim::KeyValueText(v);
  p.files["updater"] = ReadAll(ZFIX_UPDATER);

  // The manifest: a line per top-level file, then the trailer.
  std::string lines;
  // Only top-level names get a line. With lineFrom, the line is computed from the substitute bytes
  // while the file keeps its real bytes, so the manifest and the file disagree.
  for (const auto& [name, bytes] : p.files) {
    if (name.find('/') != std::string::npos || o.unlisted.count(name)) continue;
    auto alt = o.lineFrom.find(name);
    lines += ManifestLine(name, alt != o.lineFrom.end() ? alt->second : bytes);
  }
  // p.manifest is set even when the manifest file is omitted from the patch, so tests can still
  // refer to it.
  p.manifest = lines + ManifestTrailer(lines);
  if (want(ZETO_CKSUM_FILE)) p.files[ZETO_CKSUM_FILE] = p.manifest;

  static const std::set<std::string> kNotMigrated = {"hda1.tgz", "indexdb.txz", "zetohdpack_img.txz",
                                                     "checksum.zeto", "Orvane.sig", "RedBoot.msys"};
  // The migration list holds each top-level file not in kNotMigrated, by name, in the map's order.
  for (const auto& [name, bytes] : p.files) {
    if (name.find('/') == std::string::npos && !kNotMigrated.count(name)) p.migrationFiles.push_back(name);
  }

  zsim::PatchSpec patchSpec;
  patchSpec.path = o.dir;
  patchSpec.withUpdater = false;
  // Files default to mode 0644 and the updater to 0755. An extra file keeps its own mode even when
  // it replaces a standard name. withUpdater is false because the updater is already among the
  // files.
  for (const auto& [name, bytes] : p.files) {
    mode_t mode = 0644;
    if (name == "updater") mode = 0755;
    auto extra = o.extraFiles.find(name);
    if (extra != o.extraFiles.end()) mode = extra->second.mode;
    patchSpec.files[name] = zsim::FileSpec{bytes, mode};
  }
  config.patches.push_back(std::move(patchSpec));
  return p;
}

// Runs a host command line; its output (stdout and stderr) is appended to
// *log. Answers the exit status, -1 when it did not exit.
int HostCommand(const std::string& cmd, std::string* log) {
  // Stderr is redirected into the same pipe, and all output is read before pclose, so the log
  // keeps the tool's messages in order.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) Fail("popen: " + cmd);
  char buf[4096];
  std::string out;
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int st = pclose(f);
  if (log) *log += out;
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// Every regular file under dir, relative name -> bytes and mode.
void ReadTree(const std::string& dir, std::map<std::string, zsim::FileSpec>* out) {
  // Keys are paths relative to dir, such as "packages/zeto-base.spk". The mode keeps permission
  // bits together with setuid, setgid and sticky bits.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st{};
    if (stat(e.path().c_str(), &st) != 0) Fail("stat " + e.path().string());
    (*out)[fs::relative(e.path(), dir).string()] = zsim::FileSpec{ReadAll(e.path()), st.st_mode & 07777};
  }
}

}  // namespace

// Both the tool's path and every argument are shell-quoted, so paths with '@' or spaces survive
// the shell of HostCommand.
std::string MkpatchCommand(const std::string& verb, const std::vector<std::string>& args) {
  std::string cmd = VLIBCShellQuote(ZFIX_MKPATCH) + " " + verb;
  for (const auto& a : args) {
    cmd += ' ';
    cmd += VLIBCShellQuote(a);
  }
  return cmd;
}

int MkpatchVerify(const std::string& dir, std::string* log) {
  return HostCommand(MkpatchCommand("verify", {"--cksum", ZFIX_CKSUM_TOOL, dir}), log);
}

// AddPatch supplies the inputs, and mkpatch produces what is added to config.
Patch AddMkpatchPatch(zsim::ApplianceConfig& config, const PatchOptions& o, const std::string& hostDir,
                      std::string* log) {
  // The files of the hand-made patch are the release engineer's inputs.
  zsim::ApplianceConfig unused;
  // A throwaway config receives AddPatch's patch, so only the mkpatch result is added to the
  // caller's config.
  Patch made = AddPatch(unused, o);
  const std::string images = hostDir + "/images", tree = hostDir + "/system", out = hostDir + "/patch";
  // hostDir is wiped first, so files from an earlier build cannot leak into this one.
  fs::remove_all(hostDir);
  fs::create_directories(images);
  for (const auto& [name, bytes] : made.files) {
    // VERSION, the manifest, the updater and the archive are left for mkpatch to create; those
    // come from --set, --updater and --system-tree instead.
    if (name == "VERSION" || name == ZETO_CKSUM_FILE || name == "updater" || name == "hda1.tgz") continue;
    WriteAll(images + "/" + name, bytes);
  }
  std::vector<std::string> args = {"--images", images, "--out", out, "--updater", ZFIX_UPDATER,
                                   "--cksum", ZFIX_CKSUM_TOOL};
  // mkpatch takes a directory tree, so the tar made by AddPatch is unpacked and the tar file
  // removed. When the patch has no archive, no --system-tree is given.
  if (!made.tar.empty()) {
    WriteAll(hostDir + "/system.tar", made.tar);
    fs::create_directories(tree);
    Shell("tar -C " + VLIBCShellQuote(tree) + " -xf " + VLIBCShellQuote(hostDir + "/system.tar"));
    fs::remove(hostDir + "/system.tar");
    args.insert(args.end(), {"--system-tree", tree});
  }
  zsim::KeyValues v = VersionKeys(o.major, o.minor, o.build);
  v["unique"] = o.unique;
  // Only the computed version keys are passed on, so o.version overrides never reach mkpatch.
  for (const auto& [k, val] : v) args.insert(args.end(), {"--set", k + "=" + val});
  if (log) {
    *log += "$ mkpatch build";
    for (const auto& a : args) *log += " " + VLIBCShellQuote(a);
    *log += "\n";
  }
  if (HostCommand(MkpatchCommand("build", args), log) != 0) Fail("mkpatch build failed");
  if (log) *log += "$ mkpatch verify --cksum " + VLIBCShellQuote(ZFIX_CKSUM_TOOL) + " " + VLIBCShellQuote(out) + "\n";
  // A patch that mkpatch's own verifier rejects is treated as a fixture failure, not as a scenario
  // outcome.
  if (MkpatchVerify(out, log) != 0) {
    Fail("mkpatch verify refused its own patch");
  }

  // What mkpatch wrote is the patch the appliance gets.
  Patch p;
  p.dir = o.dir;
  p.bootSet = made.bootSet;
  zsim::PatchSpec patchSpec;
  patchSpec.path = o.dir;
  patchSpec.withUpdater = false;
  // Every regular file mkpatch wrote, with its mode, becomes part of the appliance's patch.
  ReadTree(out, &patchSpec.files);
  for (const auto& [name, f] : patchSpec.files) p.files[name] = f.content;
  // operator[] yields an empty manifest if mkpatch wrote none.
  p.manifest = p.files[ZETO_CKSUM_FILE];
  // The tar is recovered by decompressing mkpatch's archive, so p.tar matches what the updater
  // will actually extract.
  if (p.files.count("hda1.tgz")) {
    p.archive = p.files["hda1.tgz"];
    WriteAll(hostDir + "/hda1.tgz", p.archive);
    Shell("/usr/bin/xz -cd " + VLIBCShellQuote(hostDir + "/hda1.tgz") + " > " + VLIBCShellQuote(hostDir + "/hda1.tar"));
    p.tar = ReadAll(hostDir + "/hda1.tar");
  }
  // bootSet and migrationFiles are taken from AddPatch's patch.
  p.migrationFiles = made.migrationFiles;
  config.patches.push_back(std::move(patchSpec));
  return p;
}

BootSet ClassifyBoot(zsim::Appliance& sim, const BootState& old, const Patch& patch, std::string* why) {
  // The files of boot partition 2 are read from the simulator and judged like any other file map.
  return ClassifyBootFiles(sim.BootFiles(2), old, patch, why);
}

BootSet ClassifyBootFiles(const zsim::FileMap& files, const BootState& old, const Patch& patch, std::string* why) {
  // The checksum tool is passed only on the host. Inside the appliance, a null tool leaves the
  // choice to zsim::JudgeBoot.
  return zsim::JudgeBoot(files, old.files, patch.bootSet, why, InsideAppliance() ? nullptr : ZFIX_CKSUM_TOOL);
}

BootCorruptor::BootCorruptor(const std::string& installedImage, int times) {
  // The counter lives in a shared anonymous mapping, so increments by the forked child are visible
  // to Count in the parent.
  void* m = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) Fail("mmap");
  shared_ = static_cast<int*>(m);
  *shared_ = 0;
  // Buffered stdio is flushed before fork so that pending output is not written twice, once by
  // each process.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  // The parent returns here. The child never leaves the loop below, and ends only when Stop kills
  // it.
  if (pid_ != 0) return;

  for (;;) {
    usleep(20000);
    // Every 20 ms the child checks its conditions: fewer than `times` corruptions, progress
    // starting with "P:60:", and the boot partition not mounted.
    if (__atomic_load_n(shared_, __ATOMIC_SEQ_CST) >= times) continue;
    if (ProgressHead().rfind("P:60:", 0) != 0 || BootMountPresent()) continue;
    // The mount goes through the boot lock. Progress is checked again after mounting because the
    // updater may have moved on while the child waited for the lock.
    if (ZETOBootMount() != 0) continue;
    const std::string path = std::string(ZETO_BOOT_MNT) + "/zImage";
    if (ProgressHead().rfind("P:60:", 0) == 0) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      // Only an exact copy of the installed image is touched, so an old or half-written zImage is
      // never corrupted.
      if (s.str() == installedImage && !installedImage.empty()) {
        int fd = open(path.c_str(), O_WRONLY);
        // The middle byte is xored with 0x5a. For a 1536000-byte image this changes offset 768000.
        // The count rises only after the write and fsync both succeed.
        const off_t at = static_cast<off_t>(installedImage.size() / 2);
        const char flipped = static_cast<char>(installedImage[at] ^ 0x5a);
        if (fd >= 0 && pwrite(fd, &flipped, 1, at) == 1 && fsync(fd) == 0) {
          __atomic_add_fetch(shared_, 1, __ATOMIC_SEQ_CST);
        }
        if (fd >= 0) close(fd);
      }
    }
    ZETOBootUnmount();
  }
}

// The child is killed and reaped before the counter is unmapped.
BootCorruptor::~BootCorruptor() {
  Stop();
  if (shared_) munmap(shared_, sizeof(int));
}

int BootCorruptor::Count() const { return __atomic_load_n(shared_, __ATOMIC_SEQ_CST); }

void BootCorruptor::Stop() { KillAndReap(pid_); }

SlowArchive::SlowArchive(const std::string& patchDir, const std::string& bytes, int pieces, int pauseMs,
                         Kill killWhat) {
  // Any existing archive is replaced by a FIFO, so the reader must take the bytes at the pace the
  // child writes them.
  const std::string fifo = patchDir + "/hda1.tgz";
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0644) != 0) Fail("mkfifo " + fifo);
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ != 0) return;

  // With SIGPIPE ignored, a reader that closes early makes write fail and the loop end, instead of
  // killing the child.
  signal(SIGPIPE, SIG_IGN);
  int fd = open(fifo.c_str(), O_WRONLY);  // waits for the decompression to open it
  if (fd < 0) _exit(2);
  // The piece size is rounded up: 10 bytes in 3 pieces gives 4, 4 and 2. With 3 bytes in 5 pieces
  // the loop stops after three pieces.
  const std::size_t piece = (bytes.size() + pieces - 1) / pieces;
  int killed = 0;
  for (int i = 0; i < pieces; ++i) {
    const std::size_t from = i * piece;
    if (from >= bytes.size()) break;
    const std::size_t n = std::min(piece, bytes.size() - from);
    if (write(fd, bytes.data() + from, n) != static_cast<ssize_t>(n)) break;
    usleep(static_cast<useconds_t>(pauseMs) * 1000);
    // Targets are searched only once, after the first piece and its pause, when the decompression
    // is running. Xz picks processes named "xz"; Child picks an "updater" whose parent is also
    // named "updater".
    if (killWhat != Kill::None && i == 0) {
      for (pid_t pid : Processes()) {
        // Only this appliance's processes: other tests may run updaters
        // on the same host at the same time.
        if (!InThisAppliance(pid)) continue;
        const std::string comm = ProcComm(pid);
        const bool hit = killWhat == Kill::Xz ? comm == "xz"
                                              : comm == "updater" && ProcComm(ProcParent(pid)) == "updater";
        if (hit && kill(pid, SIGKILL) == 0) killed = 1;
      }
    }
  }
  close(fd);
  // The exit status reports whether any target was killed, which Finish passes back.
  _exit(killed);
}

// If Finish was not called, the feeder is killed and reaped, so no child outlives the object.
SlowArchive::~SlowArchive() { KillAndReap(pid_); }

// Returns 0 when there is no child to wait for, or when the child did not exit normally.
int SlowArchive::Finish() {
  if (pid_ <= 0) return 0;
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 0;
}

BackgroundRun::BackgroundRun(zsim::Appliance& sim, const std::vector<std::string>& argv,
                             const zsim::RunOptions& options) {
  int fds[2];
  // With O_CLOEXEC, programs that the run executes do not inherit either end of the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  fflush(nullptr);
  runner_ = fork();
  if (runner_ < 0) Fail("fork");
  if (runner_ == 0) {
    close(fds[0]);
    // An exception in the run is reported as code -1. _exit skips the parent's destructors and
    // atexit handlers in the child.
    int code = -1;
    try {
      code = sim.Run(argv, options).exitCode;
    } catch (...) {
    }
    ssize_t n = write(fds[1], &code, sizeof code);
    _exit(n == sizeof code ? 0 : 1);
  }
  // The parent keeps only the read end; the write end is closed so that it belongs to the runner
  // alone.
  close(fds[1]);
  result_ = fds[0];
}

BackgroundRun::~BackgroundRun() {
  // Destruction blocks until the program ends, so the runner is always reaped.
  if (!done_) Wait();
  if (result_ >= 0) close(result_);
}

bool BackgroundRun::Done(int* exitCode) {
  if (!done_) {
    int st = 0;
    // The runner is polled without blocking. Once it is reaped, its report is read; if the report
    // is short, exitCode_ stays -1.
    pid_t r = waitpid(runner_, &st, WNOHANG);
    if (r == runner_) {
      done_ = true;
      int code = -1;
      if (read(result_, &code, sizeof code) == sizeof code) exitCode_ = code;
    }
  }
  if (done_ && exitCode) *exitCode = exitCode_;
  return done_;
}

int BackgroundRun::Wait() {
  while (!Done(nullptr)) usleep(20000);
  return exitCode_;
}

pid_t BackgroundRun::ProgramPid() const {
  if (done_) return -1;
  // The first process in /proc whose parent is the runner counts as the program. The result is -1
  // before the program starts and after the run ends.
  for (pid_t pid : Processes()) {
    if (ProcParent(pid) == runner_) return pid;
  }
  return -1;
}

long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // strtol skips the spaces after "VmHWM:" and stops at " kB", so "VmHWM:   2048 kB" gives 2048.
    if (line.rfind("VmHWM:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<pid_t> ApplianceProcessesOf(uid_t uid, const std::string& comm) {
  std::vector<pid_t> out;
  for (pid_t pid : Processes()) {
    struct stat st;
    // The owner of the /proc/<pid> directory is taken as the process's uid. This check runs first,
    // and processes that vanish between steps are skipped.
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (!InThisAppliance(pid) || (!comm.empty() && ProcComm(pid) != comm)) continue;
    out.push_back(pid);
  }
  return out;
}

void KillApplianceProcessesOf(uid_t uid) {
  // Processes are only signalled, not reaped.
  for (pid_t pid : ApplianceProcessesOf(uid)) kill(pid, SIGKILL);
}

zsim::RunResult RunUpdater(zsim::Appliance& sim, const std::vector<std::string>& args, const std::string& dir,
                           zsim::RunOptions options) {
  std::vector<std::string> argv = {dir + "/updater"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A cwd of "/" is treated as unset and replaced by the patch directory, so an explicit "/" is
  // replaced too.
  if (options.cwd == "/") options.cwd = dir;
  return sim.Run(argv, options);
}

std::vector<std::string> ProgressTexts(zsim::Appliance& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.ProgressRecords()) {
    // Records with phase 0 are skipped. Each remaining record becomes its phase letter and value,
    // such as 'P' and 60 giving "P:60".
    if (r.phase == 0) continue;
    out.push_back(std::string(1, r.phase) + ":" + std::to_string(r.value));
  }
  return out;
}

std::string LastProgress(zsim::Appliance& sim) {
  (void)sim;  // the file is read inside the appliance
  // The answer is empty when the file is missing or its first record has phase 0.
  auto head = zsim::ReadFile("/tmp/update.progress");
  if (!head) return "";
  zsim::ProgressRecord r = zsim::ParseProgress(*head);
  if (r.phase == 0) return "";
  return std::string(1, r.phase) + ":" + std::to_string(r.value);
}

zsim::FileMap MigrationCopy() {
  const std::string mnt = "/tmp/.zfix-md0";
  zsim::MakeDirs(mnt);
  // The device is mounted read-only at a private mount point. A failed mount throws; the directory
  // is left in place after unmount.
  if (mount(kMigrationDev, mnt.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) Fail("mount /dev/md0");
  zsim::FileMap out;
  const std::string dir = mnt + "/.zeto/patch";
  std::error_code ec;
  // Iterating with an error_code makes a missing "/.zeto/patch" yield an empty map instead of an
  // exception. Only regular files at the top level are copied.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().filename().string()] = ReadAll(it->path().string());
  }
  umount(mnt.c_str());
  return out;
}

int BootSemValue() {
  // Flags 0 only look up an existing set and never create one. The value or -1 comes straight from
  // semctl.
  const int id = semget(ZETO_BOOT_SEM_KEY, 1, 0);
  if (id < 0) return -1;
  return semctl(id, 0, GETVAL);
}

int SyslogCount(zsim::Appliance& sim, const std::string& needle) {
  int n = 0;
  // Each syslog text counts at most once, however often it contains the needle.
  for (const auto& t : sim.SyslogTexts()) n += t.find(needle) != std::string::npos;
  return n;
}

zsim::VolumeSpec Vol(const std::string& path, std::uint64_t sizeBytes, bool readOnly) {
  zsim::VolumeSpec v;
  v.path = path;
  v.sizeBytes = sizeBytes;
  v.readOnly = readOnly;
  return v;
}

// withUpdater is false, so the patch directory holds only the given files.
zsim::PatchSpec PatchAt(const std::string& path, std::map<std::string, zsim::FileSpec> files) {
  zsim::PatchSpec p;
  p.path = path;
  p.files = std::move(files);
  p.withUpdater = false;
  return p;
}

}  // namespace zfix
