/*
 * Builds a TOML-style text description of an appliance found under a root directory (the running
 * system when the root is /). CaptureAppliance writes tables in a fixed order: system facts and
 * marker files, three key-value files, mounted volumes and the volume table, the boot and factory
 * partitions, md0 and sda, extra files and a run command. Writer is shared through all of it: each
 * problem goes both into the caller's notes and into the text as a "# note:" line. Partition
 * contents are read through a temporary read-only mount. Files that are not small text become
 * size-and-CRC entries, and checksum manifests that list them are rewritten so they still verify.
 */
#include "sim/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "boot/boot_bios.h"
#include "boot/boot_cksum.h"
#include "boot/boot_lock.h"
#include "lib/core/vlibc_keyvalue.h"
#include "sim/description.h"
#include "sim/outcome.h"
#include "sim/sim_util.h"

namespace zsim {

namespace {

// The size limit of IsSmallText. Larger partition files are described by size and CRC-32 instead
// of their bytes.
constexpr size_t kSmallText = 16 * 1024;

// Marker files under /tmp that the updater's library reads.
constexpr const char* kTmpMarkers[] = {".dualhead", ".not.dualhead", ".ha.running", ".ha.not.running",
                                       "ha_role_active"};
constexpr char kRcPowerMarker[] = "/var/.updater_enable_rcpower";

// Quotes text as a basic string. Input that is not valid UTF-8 falls back to an empty quoted
// string, so the output still parses but the value is lost.
std::string Str(const std::string& text) {
  std::string out;
  if (!TomlString(text, &out)) return "\"\"";
  return out;
}

// zlib's crc32 started from 0, printed as 8 lowercase hex digits. Empty input gives "00000000".
std::string Crc(const std::string& bytes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx",
                crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  return buf;
}

// stat follows symlinks, so a link to a block device counts as one.
bool IsBlockDevice(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// BLKGETSIZE64 gives the size in bytes. A failed open or ioctl, for example on a regular file,
// gives nullopt.
std::optional<std::uint64_t> DeviceBytes(const std::string& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::uint64_t bytes = 0;
  if (!fd || ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return std::nullopt;
  return bytes;
}

// The ext file system on a device, read from its superblock without a
// mount: "ext2", "ext3", "ext4", or "" when there is none.
std::string ExtType(const std::string& device) {
  // Reads the 1024 bytes that start at byte 1024. A short read, or signature bytes at 56 and 57
  // that do not match, gives "".
  util::Fd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char sb[1024];
  if (!fd || pread(fd.get(), sb, sizeof sb, 1024) != static_cast<ssize_t>(sizeof sb)) return "";
  // Assembles a little-endian 32-bit value byte by byte, so the result does not depend on the
  // host's byte order.
  auto le32 = [&](size_t at) {
    return static_cast<unsigned>(sb[at]) | static_cast<unsigned>(sb[at + 1]) << 8 |
           static_cast<unsigned>(sb[at + 2]) << 16 | static_cast<unsigned>(sb[at + 3]) << 24;
  };
  if (sb[56] != 0x53 || sb[57] != 0xEF) return "";
  const unsigned compat = le32(92), incompat = le32(96);
  if (incompat & (0x40 | 0x80 | 0x200)) return "ext4";  // extents, 64bit, flex_bg
  if (compat & 0x4) return "ext3";                      // journal
  return "ext2";
}

// A read-only mount of a device at a private directory, removed again.
class ReadOnlyMount {
 public:
  // Mounts the device in a fresh private directory, trying ext2, ext3, ext4 and vfat in that order
  // and keeping the first type that succeeds. If all fail, type_ stays empty and error_ holds the
  // text of the last mount's errno. If mkdtemp fails, dir_ is empty as well.
  explicit ReadOnlyMount(const std::string& device) {
    char dir[] = "/tmp/.zetosim-capture-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = dir;
    for (const char* type : {"ext2", "ext3", "ext4", "vfat"}) {
      if (::mount(device.c_str(), dir_.c_str(), type, MS_RDONLY | MS_SILENT | MS_NODEV | MS_NOSUID | MS_NOEXEC,
                  nullptr) == 0) {
        type_ = type;
        return;
      }
    }
    error_ = "cannot mount " + device + " read-only: " + std::strerror(errno);
  }
  // The lazy detach unmounts even when the mount is busy. rmdir comes after it, so the directory
  // is empty by then. When nothing was created, both steps are skipped.
  ~ReadOnlyMount() {
    if (!type_.empty()) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool ok() const { return !type_.empty(); }
  const std::string& dir() const { return dir_; }
  const std::string& type() const { return type_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_, type_, error_;
};

// The boot lock of the appliance, held while its partitions are read.
class BootLockHold {
 public:
  // held_ is true only when take is set and the wait call answered 1. The destructor therefore
  // signals only a lock that was actually taken.
  explicit BootLockHold(bool take) : held_(take && ZETOBootLockWait() == 1) {}
  ~BootLockHold() {
    if (held_) ZETOBootLockSignal();
  }
  BootLockHold(const BootLockHold&) = delete;
  BootLockHold& operator=(const BootLockHold&) = delete;

 private:
  bool held_;
};

// key -> value of a key-value file, read with the library's grammar.
std::optional<std::map<std::string, std::string>> KeyValueFile(const std::string& path) {
  // Splits each line at its first '=' and trims both sides with the library call. A line whose
  // trim fails is skipped. Reassigning from c_str() then cuts each string at its first NUL byte. A
  // missing file gives nullopt, and an empty file an empty map.
  std::string text;
  if (!util::ReadWhole(path, &text)) return std::nullopt;
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (VLIBCStrTrimSpace(key.data(), nullptr) < 0 || VLIBCStrTrimSpace(value.data(), nullptr) < 0) continue;
    key = key.c_str();
    value = value.c_str();
    if (key.empty() || key[0] == '#' || kv.count(key)) continue;  // the first line of a key counts
    kv[key] = value;
  }
  return kv;
}

// Holds the description text. notes points at the caller's vector, and Note records each problem
// in both places.
struct Writer {
  std::string text;
  std::vector<std::string>* notes;
  void Note(const std::string& n) {
    notes->push_back(n);
    text += "# note: " + n + "\n";
  }
};

// The [table] header is written even when the file cannot be read, so the table is always present.
// Keys holding '=', a newline, a quote, a space or a tab, and values holding a quote or a newline,
// are noted and skipped. Entries come out in key order because the map sorts them.
void KeyValueTable(Writer* w, const std::string& root, const char* table, const char* file) {
  auto kv = KeyValueFile(root + file);
  w->text += "\n[" + std::string(table) + "]  # " + file + "\n";
  if (!kv) {
    w->Note(std::string(file) + " cannot be read");
    return;
  }
  for (const auto& [k, v] : *kv) {
    if (k.find_first_of("=\n\" \t") != std::string::npos || v.find_first_of("\"\n") != std::string::npos) {
      w->Note(std::string(file) + ": key " + k + " cannot be written as key=\"value\" and is left out");
      continue;
    }
    w->text += Str(k) + " = " + Str(v) + "\n";
  }
}

// Files below dir, relative name -> bytes (regular files only; the others
// are noted).
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& rel, Writer* w,
                                        const std::string& what) {
  // Recurses with paths relative to dir, and only the top level skips lost+found. lstat does not
  // follow symlinks, so a link is noted as not a regular file. A directory that cannot be opened
  // contributes nothing and no note.
  std::map<std::string, std::string> out;
  DIR* d = opendir((dir + "/" + rel).c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (rel.empty() && name == "lost+found")) continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((dir + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto& [n, b] : Tree(dir, r, w, what)) out[n] = b;
    } else if (S_ISREG(st.st_mode)) {
      std::string bytes;
      if (util::ReadWhole(dir + "/" + r, &bytes)) out[r] = bytes;
      else w->Note(what + ": " + r + " cannot be read");
    } else {
      w->Note(what + ": " + r + " is not a regular file and is left out");
    }
  }
  closedir(d);
  return out;
}

// The manifest of a directory with the lines of its stand-ins replaced by
// lines of the stand-in bytes (so that it verifies in the twin as it
// verified here); its trailer recomputed.
std::string StandInManifest(const std::string& manifest, const std::string& dirRel,
                            const std::map<std::string, std::string>& standIns, std::string* error) {
  char tmp[] = "/tmp/.zetosim-manifest-XXXXXX";
  if (mkdtemp(tmp) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return manifest;
  }
  std::string lines;
  bool trailer = false;
  std::istringstream in(manifest);
  char cwd[4096];
  // The working directory is saved here and restored at the end. A failure to return to it is
  // reported through error.
  const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
  for (std::string line; std::getline(in, line);) {
    ZETO_CKSUM_LINE l{};
    // Lines starting with '#' are dropped and only record that the input had a trailer, which is
    // computed afresh over the new lines.
    if (!line.empty() && line[0] == '#') {
      trailer = true;
      continue;
    }
    if (ZETOCksumLineParse(line.c_str(), &l) != 0) {
      lines += line + "\n";
      continue;
    }
    // Tree keys are relative to the partition root, while a manifest names files relative to its
    // own directory, so dirRel is prefixed before the lookup.
    const std::string rel = dirRel.empty() ? l.szName : dirRel + "/" + l.szName;
    auto it = standIns.find(rel);
    if (it == standIns.end()) {
      lines += line + "\n";
      continue;
    }
    const std::string path = std::string(tmp) + "/" + l.szName;
    std::string written;
    try {
      util::WriteFileAt(path, it->second, 0644);
      if (ZETOCksumFileWriteEnv(path.c_str(), ZETOCksumEnvDefault()) == 0) {
        util::ReadWhole(std::string(tmp) + "/" ZETO_CKSUM_FILE, &written);
      }
    } catch (const std::exception& e) {
      *error = e.what();
    }
    ::unlink(path.c_str());
    // When no text came back, the original line is kept and a message is left unless one is
    // already set.
    if (written.empty()) {
      if (error->empty()) *error = "the manifest writer failed for " + rel;
      lines += line + "\n";
    } else {
      lines += written;
    }
  }
  if (haveCwd && chdir(cwd) != 0) *error = "cannot return to the working directory";
  util::RemoveTree(tmp);
  return trailer ? lines + ManifestTrailer(lines) : lines;
}

// [boot] or [factory]: the partition's size, file system and files.
void Partition(Writer* w, const std::string& root, const char* table, const char* node) {
  const std::string device = root + node;
  w->text += "\n[" + std::string(table) + "]  # " + node + "\n";
  if (!IsBlockDevice(device)) {
    w->text += "present = false\n";
    w->Note(std::string(node) + " is not a block device here: described as absent");
    return;
  }
  if (auto bytes = DeviceBytes(device)) w->text += "size = " + std::to_string(*bytes) + "\n";
  ReadOnlyMount mnt(device);
  if (!mnt.ok()) {
    w->text += "fs = \"none\"\n";
    w->Note(mnt.error() + ": described without a file system");
    return;
  }
  if (mnt.type() != "vfat") w->text += "fs = \"" + mnt.type() + "\"\n";
  else w->Note(std::string(node) + " holds vfat, which the simulator does not make: described as ext2");
  const std::map<std::string, std::string> files = Tree(mnt.dir(), "", w, node);
  std::map<std::string, std::string> standIns;
  for (const auto& [name, bytes] : files) {
    if (!IsSmallText(bytes)) standIns[name] = StandInBytes(name, bytes.size());
  }
  // Manifests that verify here must verify in the twin: their lines of
  // stand-ins are rewritten.
  std::map<std::string, std::string> manifests;
  for (const auto& [name, bytes] : files) {
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string dirRel = slash == std::string::npos ? "" : name.substr(0, slash);
    if (base != ZETO_CKSUM_FILE || standIns.count(name)) continue;
    const std::string dir = mnt.dir() + (dirRel.empty() ? "" : "/" + dirRel);
    // The check runs on the mounted partition. A manifest that fails it is written unchanged, with
    // a plain comment instead of a note.
    if (ZETOCksumVerify(dir.c_str()) != 0) {
      w->text += "# " + name + " does not verify its files here; kept as it is\n";
      continue;
    }
    std::string error;
    manifests[name] = StandInManifest(bytes, dirRel, standIns, &error);
    if (!error.empty()) w->Note(name + ": " + error);
  }
  w->text += "[" + std::string(table) + ".files]\n";
  for (const auto& [name, bytes] : files) {
    w->text += "# " + name + ": " + std::to_string(bytes.size()) + " bytes, crc32 " + Crc(bytes) + "\n";
    auto s = standIns.find(name);
    if (s != standIns.end()) {
      w->text += Str(name) + " = { size = " + std::to_string(bytes.size()) + ", crc32 = \"" + Crc(bytes) + "\" }\n";
      continue;
    }
    auto m = manifests.find(name);
    w->text += Str(name) + " = " + Str(m != manifests.end() ? m->second : bytes) + "\n";
  }
}

// The installed system's records on the system partition, for the
// installer environment (read through a read-only mount).
std::map<std::string, std::string> SystemDiskFiles(const std::string& device, Writer* w) {
  // Reads only the two files listed. Each is kept only when it is readable and small text, and a
  // missing one is left out with no note.
  std::map<std::string, std::string> out;
  ReadOnlyMount mnt(device);
  if (!mnt.ok()) {
    w->Note(mnt.error() + ": the installed system's records are not captured");
    return out;
  }
  for (const char* f : {"etc.defaults/VERSION", "etc.defaults/zetoinfo.conf"}) {
    std::string bytes;
    if (util::ReadWhole(mnt.dir() + "/" + f, &bytes) && IsSmallText(bytes)) out[f] = bytes;
  }
  return out;
}

// Writes names and bytes with no checks of its own. Str turns anything that is not UTF-8 into an
// empty string.
void FilesTable(Writer* w, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) w->text += Str(name) + " = " + Str(bytes) + "\n";
}

// Sums allocated bytes (st_blocks × 512) rather than apparent sizes, and counts the directories
// themselves too. For example, a file with 8 blocks counts 4096 bytes. lstat keeps symlinks from
// being followed.
std::uint64_t TreeBytes(const std::string& dir) {
  std::uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) total += TreeBytes(dir + "/" + name);
  }
  closedir(d);
  return total;
}

}  // namespace

bool TomlString(const std::string& text, std::string* out) {
  std::string s = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Example: lead byte 0xE2 has 0xE2 >> 4 == 14, so it starts a 3-byte sequence. 0xC3 >> 5 == 6
    // starts a 2-byte one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (len > 1) {
      s += text.substr(i, len);
    } else if (c == '"') {
      s += "\\\"";
    } else if (c == '\\') {
      s += "\\\\";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      s += buf;
    } else {
      s += static_cast<char>(c);
    }
    i += len;
  }
  *out = s + "\"";
  return true;
}

// At most 16 KiB, no control bytes other than newline, tab and CR, no DEL, and valid UTF-8. An
// empty string counts as small text.
bool IsSmallText(const std::string& bytes) {
  if (bytes.size() > kSmallText) return false;
  for (unsigned char c : bytes) {
    if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
    if (c == 0x7f) return false;
  }
  std::string ignored;
  return TomlString(bytes, &ignored);
}

bool CaptureAppliance(const CaptureOptions& options, std::string* description, std::vector<std::string>* notes,
                      std::string* error) {
  // Trailing slashes are stripped, so "/x/" gives the prefix "/x" and "/" gives "". Every absolute
  // path is then read as r + path.
  std::string root = options.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string r = root == "/" ? "" : root;  // prefix of every path
  const bool here = r.empty();
  // At least one of the two identity files must be readable. Otherwise it returns false with
  // description untouched. Past this point every problem becomes a note, and the result is true.
  if (!KeyValueFile(r + "/etc.defaults/zetoinfo.conf") && !KeyValueFile(r + "/etc.defaults/VERSION")) {
    *error = "neither " + r + "/etc.defaults/zetoinfo.conf nor " + r +
             "/etc.defaults/VERSION can be read; expected the root of an appliance";
    return false;
  }
  Writer w{"", notes};
  w.text = "# An appliance captured by zetosim capture" + std::string(here ? "" : " from the root " + root) + ".\n"
           "# Run a patch on it: zetosim run THIS-FILE --patch PATCH-DIRECTORY\n"
           "# The files of the volumes are not copied; large and binary files of the boot\n"
           "# and factory partitions are stand-ins of the same size (their CRC-32 noted).\n";

  // [system]
  struct stat st;
  // The presence of /initrd decides the environment. Without it, the installed system's records
  // are captured from md0 and sda1 further down.
  const bool initrd = stat((r + "/initrd").c_str(), &st) == 0;
  w.text += "\n[system]\ninitrd = " + std::string(initrd ? "true" : "false  # the installer environment") + "\n";
  for (const char* key : {"hw_version", "hw_revision"}) {
    std::string value;
    const std::string file = r + "/proc/sys/kernel/zeto_" + key;
    if (util::ReadWhole(file, &value)) {
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
      w.text += std::string(key) + " = " + Str(value) + "\n";
    } else {
      w.text += std::string(key) + " = false  # no " + file + "\n";
    }
  }
  if (here) {
    // ZETO_BIOS_DEV is opened without the r prefix, which is why the model is only asked when
    // capturing the running system.
    util::Fd bios(::open(ZETO_BIOS_DEV, O_RDWR | O_CLOEXEC));
    const int answer = bios ? ioctl(bios.get(), ZETO_BIOS_IOC_MODEL, nullptr) : -1;
    if (answer >= 0) w.text += "bios_model = " + std::to_string(answer) + "  # the BIOS device's model answer\n";
    else w.Note("the BIOS device " ZETO_BIOS_DEV " does not answer the model query: bios_model left at its default");
  } else {
    w.Note("the BIOS device is only asked on the appliance itself: bios_model left at its default");
  }
  std::string markers;
  for (const char* m : kTmpMarkers) {
    // lstat, so a marker that is a dangling symlink still counts.
    if (lstat((r + "/tmp/" + m).c_str(), &st) == 0) markers += std::string(markers.empty() ? "" : ", ") + Str(m);
  }
  w.text += "markers = [" + markers + "]\n";

  KeyValueTable(&w, r, "defaults", "/etc.defaults/zetoinfo.conf");
  KeyValueTable(&w, r, "info", "/etc/zetoinfo.conf");
  KeyValueTable(&w, r, "version", "/etc.defaults/VERSION");

  // Volumes: the volume table, and each volume's size and free space.
  std::string tab;
  const bool haveTab = util::ReadWhole(r + "/run/zetostorage/volumetab", &tab);
  std::vector<std::string> volumes;
  std::istringstream rows(tab);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream f(row);
    std::string device, path;
    // A row needs a device and a path that starts with '/' and is longer than one character, so
    // "/" itself is never a volume.
    if (f >> device >> path && path.size() > 1 && path[0] == '/') volumes.push_back(path);
  }
  for (const std::string& path : volumes) {
    // Only a volume mounted there tells its size and free space.
    struct stat self, up;
    // A directory counts as mounted when it and its parent are on different devices, or when they
    // share an inode, as at the root of a file system.
    if (stat((r + path).c_str(), &self) != 0 || stat((r + path + "/..").c_str(), &up) != 0 ||
        (self.st_dev == up.st_dev && self.st_ino != up.st_ino)) {
      w.Note("volume " + path + " is not mounted at " + r + path + ": left out");
      continue;
    }
    struct statvfs vs;
    if (statvfs((r + path).c_str(), &vs) != 0) {
      w.Note("volume " + path + " cannot be measured (" + std::strerror(errno) + "): left out");
      continue;
    }
    // f_frsize is the unit of f_blocks and f_bavail, and f_bsize stands in when it is 0.
    const std::uint64_t page = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    const std::uint64_t size = static_cast<std::uint64_t>(vs.f_blocks) * page;
    std::uint64_t free = static_cast<std::uint64_t>(vs.f_bavail) * page;
    const std::string patchDir = r + path + "/" + options.patchDirName;
    // The patch directory's allocated bytes are added back to free space, because the run brings
    // the patch itself. For example, 900 MiB free plus 100 MiB under the patch directory is
    // written as 1000 MiB. The size written is at least MiB.
    const std::uint64_t patchBytes = stat(patchDir.c_str(), &st) == 0 ? TreeBytes(patchDir) : 0;
    w.text += "\n[[volume]]\npath = " + Str(path) + "\nsize = " + std::to_string(std::max<std::uint64_t>(size, MiB)) +
              "  # " + SizeText(size) + "\nfree = " + std::to_string(free + patchBytes) + "  # " +
              SizeText(free + patchBytes) + " free" +
              (patchBytes ? " (" + SizeText(patchBytes) + " of them taken by " + path + "/" + options.patchDirName + ")"
                          : std::string()) +
              "\n";
    if (vs.f_flag & ST_RDONLY) w.text += "readonly = true\n";
  }
  // The raw rows are kept, including rows that did not become volumes.
  if (haveTab) {
    w.text += "\n[volumetab]  # /run/zetostorage/volumetab\nlines = [\n";
    std::istringstream again(tab);
    for (std::string row; std::getline(again, row);) w.text += "  " + Str(row) + ",\n";
    w.text += "]\n";
  } else {
    w.Note("/run/zetostorage/volumetab cannot be read: no volumes described");
    w.text += "\n[volumetab]\nlines = []\n";
  }

  // The partitions, under the boot lock when this is the appliance itself.
  {
    // The lock is taken only on the running system and only when the boot device exists. It is
    // released at the end of this block, before md0 is looked at.
    BootLockHold lock(here && IsBlockDevice(ZETO_BOOT_DEV));
    Partition(&w, r, "boot", ZETO_BOOT_DEV);
    Partition(&w, r, "factory", ZETO_FACTORY_DEV);
  }

  // The system partition: its size and file system; in the installer
  // environment also the installed system's records.
  const std::string md0 = r + "/dev/md0";
  if (IsBlockDevice(md0)) {
    const std::string type = ExtType(md0);
    // The size is rounded down to a multiple of 512, so 1000 gives 512. An unknown size is written
    // as 64 MiB.
    w.text += "\n[md0]\nsize = " + std::to_string(DeviceBytes(md0).value_or(64 * MiB) / 512 * 512) + "\nfs = " +
              Str(type.empty() ? "none" : type) + "\n";
    if (!initrd && !type.empty()) {
      w.text += "[md0.files]  # the installed system's records\n";
      FilesTable(&w, SystemDiskFiles(md0, &w));
    }
  }
  const std::string sda = r + "/dev/sda";
  if (IsBlockDevice(sda)) {
    std::string dump;
    // In the dump, "device:" lines are dropped, and a partition line such as "/dev/sda1 :
    // start=..." keeps only the text after " : ". A failing sfdisk clears the script.
    const int status = util::RunProgram({"/sbin/sfdisk", "-d", sda}, "", &dump);
    std::string script;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("device:", 0) == 0) continue;
      const size_t colon = line.find(" : ");
      script += (colon != std::string::npos && line[0] == '/' ? line.substr(colon + 3) : line) + "\n";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      w.Note("sfdisk -d " + sda + " failed: /dev/sda is described without a partition table");
      script.clear();
    }
    w.text += "\n[sda]\nsize = " + std::to_string(DeviceBytes(sda).value_or(128 * MiB) / 512 * 512) +
              "\nsfdisk = " + Str(script) + "\n";
    // Only partitions 1 through 16 that hold an ext file system get a table. Partition 1 also
    // carries the installed system's records outside the initrd environment.
    for (int n = 1; n <= 16; ++n) {
      const std::string part = sda + std::to_string(n);
      if (!IsBlockDevice(part)) continue;
      const std::string type = ExtType(part);
      if (type.empty()) continue;
      w.text += "[sda.partitions." + std::to_string(n) + "]\nfs = " + Str(type) + "\n";
      if (n == 1 && !initrd) {
        w.text += "[sda.partitions.1.files]  # the installed system's records\n";
        FilesTable(&w, SystemDiskFiles(part, &w));
      }
    }
  }

  // Files of the appliance the update reads that are neither key-value
  // files nor partitions.
  if (lstat((r + kRcPowerMarker).c_str(), &st) == 0) {
    // The marker is recorded as an empty file whenever it exists, and its contents are not read.
    w.text += "\n[files]\n" + Str(kRcPowerMarker) + " = \"\"\n";
  }

  // The run table is fixed: the updater on volume1, started in its own directory.
  w.text += "\n[run]  # the patch comes with zetosim run --patch\ncommand = [\"/volume1/upd@te/updater\"]\n"
            "cwd = \"/volume1/upd@te\"\n";
  *description = w.text;
  return true;
}

}  // namespace zsim
