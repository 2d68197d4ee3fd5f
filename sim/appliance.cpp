// Building, entering and leaving the simulated appliance.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "sim/helper_process.h"
#include "sim/interpose.h"
#include "sim/loop_device.h"
#include "sim/recording_fs.h"
#include "sim/sim.h"
#include "sim/sim_util.h"

extern char** environ;

namespace zsim {

using util::Fd;
using util::MkdirP;
using util::Throw;
using util::ThrowErrno;
using util::WriteFileAt;

namespace {

// All simulator state lives here. Build mounts a private tmpfs over it inside the new mount
// namespace, so none of it reaches the host.
constexpr char kBase[] = "/run/zetosim";

// Where the programs and the preload library come from: an installed
// simulator finds them relative to its own program (the updater in the
// sbin directory beside its bin directory, the preload library in its
// private library directory); one run from the build tree takes the build's.
struct HostPaths {
  // The directory of the simulated programs, the directory of the preload library, and the path of
  // the checksum tool.
  std::string binDir, libDir, cksumTool;
};

// Resolved once per process. readlink does not terminate its result, hence the spare byte and the
// explicit terminator. Erasing from the last slash turns "/a/bin/sim" into "/a/bin". The installed
// layout is taken only when its preload library is readable there; otherwise the build-tree paths
// compiled into the program are used.
const HostPaths& Host() {
  static const HostPaths paths = [] {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::string dir(self);
      dir.erase(dir.rfind('/'));
      // The directory macros are string literals, joined to "/" at compile time.
      HostPaths installed{dir + "/" ZSIM_INSTALLED_SBIN_DIR, dir + "/" ZSIM_INSTALLED_LIB_DIR, dir + "/zeto-cksum"};
      if (access((installed.libDir + "/libzsim_preload.so").c_str(), R_OK) == 0) return installed;
    }
    return HostPaths{ZSIM_HOST_BIN_DIR, ZSIM_HOST_LIB_DIR, ZSIM_CKSUM_TOOL};
  }();
  return paths;
}

}  // namespace

// The directory holding the checksum tool, and the updater among the simulated programs; built
// once.
const HostTools& Tools() {
  static const HostTools tools = [] {
    const HostPaths& host = Host();
    const std::string cksum = host.cksumTool;
    return HostTools{cksum.substr(0, cksum.rfind('/')), host.binDir + "/updater"};
  }();
  return tools;
}

namespace {

// Only one appliance may be entered per process; set at the end of Build and cleared by Leave.
bool g_inside = false;

// An empty data string is passed as null; a failure throws with the source, target and type in the
// message.
void Mount(const std::string& src, const std::string& dst, const char* type, unsigned long flags,
           const std::string& data = {}) {
  if (::mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
    ThrowErrno("mount " + src + " on " + dst + (type ? std::string(" (") + type + ")" : ""));
}

// A bind mount cannot be made read-only by the call that creates it; the second, remounting call
// applies the read-only flag to the new bind.
void BindReadOnly(const std::string& src, const std::string& dst) {
  Mount(src, dst, nullptr, MS_BIND | MS_REC);
  Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY);
}

void Tmpfs(const std::string& dst, const std::string& data) { Mount("tmpfs", dst, "tmpfs", 0, data); }

// Creates or empties the file and then sets its size, which leaves a sparse file of size bytes.
void Truncate(const std::string& path, std::uint64_t size) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) ThrowErrno("create " + path);
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) ThrowErrno("truncate " + path);
}

// A missing source is skipped. Links are recreated with their target text after any file at dst is
// removed, directories are copied as trees, and regular files keep their permission bits. Other
// file types are left out.
void CopyPath(const std::string& src, const std::string& dst) {
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    ssize_t n = readlink(src.c_str(), buf, sizeof buf);
    if (n > 0) {
      ::unlink(dst.c_str());
      if (symlink(std::string(buf, static_cast<size_t>(n)).c_str(), dst.c_str()) != 0)
        ThrowErrno("symlink " + dst);
    }
  } else if (S_ISDIR(st.st_mode)) {
    Fd d(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) ThrowErrno("open " + src);
    util::CopyTree(d.get(), dst);
  } else if (S_ISREG(st.st_mode)) {
    std::string content;
    if (!util::ReadWhole(src, &content)) ThrowErrno("read " + src);
    WriteFileAt(dst, content, st.st_mode & 07777);
  }
}

// Creates an image file of size bytes, formatted as fs (unformatted when
// fs.type is empty). stage is a scratch directory for the files.
void MakeFsImage(const std::string& image, std::uint64_t size, const FsSpec& fs,
                 const std::string& stage) {
  // The image gets its full size before mke2fs sees it; with an empty type it stays unformatted
  // and sparse.
  Truncate(image, size);
  if (fs.type.empty()) return;
  if (fs.type != "ext2" && fs.type != "ext3" && fs.type != "ext4")
    Throw("unsupported file-system type \"" + fs.type + "\" for " + image);
  std::vector<std::string> argv = {"/sbin/mke2fs", "-q", "-F", "-t", fs.type};
  // Everything initialised now: no background zeroing of inode tables by
  // the kernel while a test runs.
  if (fs.type != "ext2") argv.insert(argv.end(), {"-E", "lazy_itable_init=0,lazy_journal_init=0"});
  if (!fs.files.empty()) {
    // The stage is emptied first so that files of an earlier image built under the same name do
    // not end up in this one.
    util::RemoveTree(stage);
    MkdirP(stage);
    for (const auto& [name, bytes] : fs.files) {
      // Names must stay inside the stage: empty names, absolute names and any name containing ".."
      // are rejected.
      if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos)
        Throw("bad file name \"" + name + "\" for " + image);
      WriteFileAt(stage + "/" + name, bytes, 0644);
    }
    // -d makes mke2fs fill the new file system from the stage directory.
    argv.push_back("-d");
    argv.push_back(stage);
  }
  argv.push_back(image);
  util::RunOrThrow(argv);
}

// Partition number, first sector and sector count; a sector is 512 bytes wherever these are used.
struct Part {
  int number;
  std::uint64_t start, size;  // sectors
};

// Parses the dump of sfdisk -d. Only lines that begin with the image path describe partitions:
// "/x/sda.img1 : start=        2048, size=       20480, type=83" gives number 1, start 2048 and
// size 20480, because strtoull skips the padding spaces. Lines without both fields are dropped, as
// are entries with number 0 or size 0.
std::vector<Part> ReadPartitionTable(const std::string& image) {
  std::string out;
  int st = util::RunProgram({"/sbin/sfdisk", "-d", image}, {}, &out);
  // sfdisk's own output goes into the exception when it fails.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Throw("sfdisk -d " + image + ": " + out);
  std::vector<Part> parts;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.compare(0, image.size(), image) != 0) continue;
    size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    Part p{std::atoi(line.substr(image.size(), colon - image.size()).c_str()), 0, 0};
    size_t s = line.find("start=", colon), z = line.find("size=", colon);
    if (s == std::string::npos || z == std::string::npos) continue;
    p.start = std::strtoull(line.c_str() + s + 6, nullptr, 10);
    p.size = std::strtoull(line.c_str() + z + 5, nullptr, 10);
    if (p.number > 0 && p.size > 0) parts.push_back(p);
  }
  return parts;
}

// Writes the partition image into the disk image at a byte offset, 64 KiB at a time.
void CopyInto(const std::string& from, const std::string& to, std::uint64_t offset) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
  if (!in || !out) ThrowErrno("open " + from + " / " + to);
  char buf[1 << 16];
  off_t at = static_cast<off_t>(offset);
  for (;;) {
    ssize_t r = ::read(in.get(), buf, sizeof buf);
    if (r < 0) ThrowErrno("read " + from);
    if (r == 0) break;
    // Holes stay holes.
    bool zero = true;
    // An all-zero chunk is not written. The disk image built here was created sparse, so that
    // region already reads as zeros and stays unallocated.
    for (ssize_t i = 0; i < r && zero; ++i) zero = buf[i] == 0;
    if (!zero && pwrite(out.get(), buf, static_cast<size_t>(r), at) != r) ThrowErrno("write " + to);
    at += r;
  }
}

// Prefix tests on the mount point; anything that is not USB, SATA or X, such as "/volume1", counts
// as internal.
std::string VolumeLocation(const std::string& path) {
  if (path.rfind("/volumeUSB", 0) == 0) return "loc-usb";
  if (path.rfind("/volumeSATA", 0) == 0) return "loc-esata";
  if (path.rfind("/volumeX", 0) == 0) return "loc-eunit";
  return "loc-internal";
}

// An explicit device wins. Otherwise the name comes from the volume's position: a USB volume at
// index 2 becomes "/dev/usb3p1", and the internal volume at index 0 "/dev/vg1/volume_1".
// BuildRoot, FillInside and the generated table all call this, so they agree on the node.
std::string VolumeDevice(const VolumeSpec& v, size_t index) {
  if (!v.device.empty()) return v.device;
  std::string loc = VolumeLocation(v.path);
  if (loc == "loc-usb" || loc == "loc-esata") return "/dev/usb" + std::to_string(index + 1) + "p1";
  return "/dev/vg1/volume_" + std::to_string(index + 1);
}

// Undoes the octal escapes the kernel writes into /proc/mounts for spaces, tabs, newlines and
// backslashes: "\040" becomes one space. A backslash not followed by three octal digits is kept as
// it is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits a raw datagram such as "<13>Mmm dd hh:mm:ss prog: hello". The priority number must close
// within the first six characters: 13 gives priority 13 & 7 = 5 and facility 13 & ~7 = 8. The
// 16-character timestamp is skipped only when its spaces and colons sit in place.
SyslogLine ParseSyslog(const std::string& raw) {
  SyslogLine l;
  l.raw = raw;
  size_t pos = 0;
  if (raw.size() > 2 && raw[0] == '<') {
    size_t gt = raw.find('>');
    if (gt != std::string::npos && gt < 6) {
      int pri = std::atoi(raw.substr(1, gt - 1).c_str());
      l.priority = pri & 7;
      l.facility = pri & ~7;
      pos = gt + 1;
    }
  }
  // "Mmm dd hh:mm:ss "
  if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 6] == ' ' && raw[pos + 9] == ':' &&
      raw[pos + 12] == ':' && raw[pos + 15] == ' ')
    pos += 16;
  // The ident is whatever comes before the first ": "; without one, the whole rest is text and the
  // ident stays empty.
  size_t sep = raw.find(": ", pos);
  if (sep != std::string::npos) {
    l.ident = raw.substr(pos, sep - pos);
    l.text = raw.substr(sep + 2);
  } else {
    l.text = raw.substr(pos);
  }
  return l;
}

// Reads /proc/mounts in kernel order, keeping the first four fields (source, mount point, type,
// options) unescaped; shorter lines are dropped.
std::vector<MountEntry> ReadMounts() {
  std::string text;
  if (!util::ReadWhole("/proc/mounts", &text)) ThrowErrno("read /proc/mounts");
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    std::vector<std::string> f;
    size_t p = 0;
    while (p < line.size() && f.size() < 4) {
      size_t sp = line.find(' ', p);
      if (sp == std::string::npos) sp = line.size();
      f.push_back(Unescape(line.substr(p, sp - p)));
      p = sp + 1;
    }
    if (f.size() == 4) out.push_back({f[0], f[1], f[2], f[3]});
  }
  return out;
}

// The process id and a random 32-bit value: pid 1234 and 0x2a give "1234-0000002a". It names this
// appliance's image directory.
std::string RandomToken() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%08x", getpid(), rd());
  return buf;
}

}  // namespace

struct Appliance::Impl {
  ApplianceConfig cfg;
  std::string token;
  // base, root and img are host paths; Build appends the token to img.
  std::string base = kBase;
  std::string root = std::string(kBase) + "/root";
  std::string img = std::string(kBase) + "/img";
  // The caller's root, working directory and namespaces, opened before entering so Leave can
  // return to them.
  Fd oldRoot, oldCwd, oldMnt, oldIpc;
  // How far Build got; Leave undoes only what these say was done.
  bool unshared = false, chrooted = false;
  std::vector<LoopDevice> loops;
  // Maps each attached loop device name, such as /dev/loop3, to the appliance node it backs.
  std::map<std::string, std::string> loopNames;
  std::vector<Fd> patchSources;  // host directories of the patches, opened before chroot
  Fd ptyMaster, ptySlave, logSock, fifo;
  Helper helper;
  RecordingFs recorder;
  // The mount table right after building; ExtraMounts reports what was mounted since.
  std::vector<MountEntry> initialMounts;
  // The byte offset in the helper's syslog buffer where Syslog starts reading; ClearSyslog moves
  // it.
  std::uint64_t syslogSkip = 0;

  // The host path of an appliance path while building: "/etc" becomes "/run/zetosim/root/etc". It
  // only means something before the chroot.
  std::string R(const std::string& p) const { return root + p; }

  // Attaches a loop device over the image, or over the slice that starts at offset and spans at
  // most limit bytes. It then makes a block node with the loop's device number at the appliance
  // path, creating parent directories such as /dev/vg1.
  void AddBlockNode(const std::string& node, const std::string& image, std::uint64_t offset = 0,
                    std::uint64_t limit = 0, int fileFd = -1) {
    LoopDevice loop = AttachLoop(image, offset, limit, base + "/nodes", fileFd);
    std::string target = R(node);
    MkdirP(target.substr(0, target.rfind('/')));
    if (mknod(target.c_str(), S_IFBLK | 0660, loop.rdev) != 0) ThrowErrno("mknod " + target);
    loopNames["/dev/loop" + std::to_string(loop.number)] = node;
    loops.push_back(std::move(loop));
  }

  void CharNode(const std::string& node, unsigned maj, unsigned min, mode_t mode = 0666) {
    std::string target = R(node);
    if (mknod(target.c_str(), S_IFCHR | mode, makedev(maj, min)) != 0) ThrowErrno("mknod " + target);
    // mknod's mode is reduced by the umask; chmod sets it exactly.
    chmod(target.c_str(), mode);
  }

  // Images under base/rec are the recorder's files.
  bool Recorded(const LoopDevice& loop) const { return loop.image.rfind(base + "/rec/", 0) == 0; }

  void Build();
  void BuildRoot();
  void FillInside();
  void FlushRecorded();
  void Leave() noexcept;
};

// The order is fixed. The descriptors that lead back are opened before leaving the host
// namespaces, and the host patch directories before the chroot hides them. The helper starts only
// once the appliance is complete. If anything throws, unshared and chrooted tell Leave what to
// undo.
void Appliance::Impl::Build() {
  if (g_inside) Throw("an appliance is already entered in this process");
  for (const auto& v : cfg.volumes)
    if (v.path.size() < 2 || v.path[0] != '/') Throw("volume path must be absolute: " + v.path);
  token = RandomToken();
  img = base + "/img-" + token;

  oldRoot.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  oldCwd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  oldMnt.reset(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  oldIpc.reset(::open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC));
  if (!oldRoot || !oldMnt || !oldIpc) ThrowErrno("open the current root and namespaces");
  for (const auto& p : cfg.patches) {
    if (p.hostDir.empty()) {
      // An empty descriptor keeps patchSources aligned by index with cfg.patches for FillInside.
      patchSources.emplace_back();
      continue;
    }
    Fd d(::open(p.hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) ThrowErrno("open patch directory " + p.hostDir);
    patchSources.push_back(std::move(d));
  }

  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
    ThrowErrno("unshare (mount and IPC namespace; the process must be single-threaded and root)");
  unshared = true;
  // Recursive private propagation: mounts made from here on stay in this namespace and are not
  // copied to the host.
  Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);
  MkdirP(base, 0700);
  // The tmpfs hides any host content under base and goes away with the namespace.
  Tmpfs(base, "mode=0700");
  for (const char* d : {"/nodes", "/stage", "/root", "/usr-work"}) MkdirP(base + d, 0700);
  // The overlay's /usr takes the upper directory's mode: every user of the
  // appliance must be able to run its programs.
  MkdirP(base + "/usr-upper", 0755);
  MkdirP(img, 0700);
  // The appliance root is a tmpfs limited to cfg.rootSizeBytes.
  Tmpfs(root, "mode=0755,size=" + std::to_string(cfg.rootSizeBytes));

  BuildRoot();

  // chroot(".") runs after entering root, then chdir("/") puts the working directory inside the
  // new root as well.
  if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0) ThrowErrno("chroot " + root);
  chrooted = true;
  FillInside();
  FlushRecorded();
  initialMounts = ReadMounts();

  helper.Start(logSock.get(), fifo.get(), ptyMaster.get(), ptySlave.get());
  // The helper has been given the log socket, the install-flag FIFO and the pty; this process
  // drops its own copies.
  logSock.reset();
  fifo.reset();
  ptyMaster.reset();
  ptySlave.reset();
  closelog();  // the next syslog() connects to the appliance's /dev/log
  zsim_interpose_linked();
  g_inside = true;
}

// Everything is built through R() on the host side, before the chroot.
void Appliance::Impl::BuildRoot() {
  for (const char* d : {"/usr", "/etc", "/etc.defaults", "/tmp", "/run", "/var", "/dev", "/proc",
                        "/sim/bin", "/sim/lib", "/root"})
    MkdirP(R(d));
  MkdirP(R(state::kDir), 0755);
  // The top-level program and library directories become links into usr, but only those the host
  // has.
  for (const char* l : {"bin", "sbin", "lib", "lib64", "lib32", "libx32"}) {
    std::string host = std::string("/") + l;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) continue;
    if (symlink((std::string("usr/") + l).c_str(), R(host).c_str()) != 0) ThrowErrno("symlink " + host);
  }

  // /usr: the host's, copy-on-write (or read-only where overlays are missing).
  std::string overlay = "lowerdir=/usr,upperdir=" + base + "/usr-upper,workdir=" + base + "/usr-work";
  // The overlay keeps writes to /usr in base/usr-upper, so the host's /usr stays unchanged.
  bool usrWritable = ::mount("overlay", R("/usr").c_str(), "overlay", 0, overlay.c_str()) == 0;
  if (!usrWritable) BindReadOnly("/usr", R("/usr"));

  Tmpfs(R("/etc"), "mode=0755");
  Tmpfs(R("/etc.defaults"), "mode=0755");
  Tmpfs(R("/tmp"), "mode=1777");
  Tmpfs(R("/run"), "mode=0755");
  Tmpfs(R("/var"), "mode=0755");
  Tmpfs(R("/dev"), "mode=0755");
  MkdirP(R("/var/log"));
  MkdirP(R("/var/run"));
  // Host files needed for user lookup, the time zone, the dynamic linker, mke2fs and name
  // resolution; names the host lacks are skipped.
  for (const char* f : {"passwd", "group", "nsswitch.conf", "localtime", "timezone", "ld.so.cache",
                        "ld.so.conf", "ld.so.conf.d", "alternatives", "mke2fs.conf", "hosts",
                        "host.conf"})
    CopyPath(std::string("/etc/") + f, R("/etc/") + f);
  WriteFileAt(R("/etc/fstab"), "", 0644);
  // /etc/mtab follows the kernel mount table of whichever process reads it.
  if (symlink("../proc/self/mounts", R("/etc/mtab").c_str()) != 0) ThrowErrno("symlink /etc/mtab");

  // /dev
  CharNode("/dev/null", 1, 3);
  CharNode("/dev/zero", 1, 5);
  CharNode("/dev/full", 1, 7);
  CharNode("/dev/random", 1, 8);
  CharNode("/dev/urandom", 1, 9);
  CharNode("/dev/tty", 5, 0);
  // The BIOS device node has /dev/null's numbers.
  CharNode(state::kBiosDevice, 1, 3);
  MkdirP(R("/dev/shm"), 01777);
  // Set again because MkdirP's mode is reduced by the umask, which can drop the sticky and world
  // bits.
  chmod(R("/dev/shm").c_str(), 01777);
  for (auto [name, target] : {std::pair{"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
                              {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}})
    if (symlink(target, R(std::string("/dev/") + name).c_str()) != 0) ThrowErrno("symlink /dev/fd");

  // Block devices. A recorded one is a loop device over a file of the
  // recording file system, started once all images exist.
  std::vector<std::string> deferred;  // nodes of recordedImages
  std::vector<RecordedImage> recordedImages;
  // An unrecorded image gets its loop device at once. A recorded image is copied into recordDir
  // and registered, and its node waits until the recorder runs.
  auto device = [&](const std::string& node, const std::string& name, bool record) {
    std::string image = img + "/" + name + ".img";
    if (!record) {
      AddBlockNode(node, image);
      return;
    }
    if (cfg.recordDir.empty()) Throw(node + " is recorded, but the configuration has no recordDir");
    util::CopySparse(image, cfg.recordDir + "/" + name + ".img");
    recordedImages.push_back({name + ".img", image, cfg.recordDir + "/" + name + ".log"});
    deferred.push_back(node);
  };
  // A given image is copied sparsely; otherwise one is made from size and fs.
  auto makeImage = [&](const std::string& name, const std::string& given, std::uint64_t size, const FsSpec& fs) {
    std::string image = img + "/" + name + ".img";
    if (given.empty()) MakeFsImage(image, size, fs, base + "/stage/" + name);
    else util::CopySparse(given, image);
  };
  auto partition = [&](const char* node, const PartitionSpec& want, const char* name) {
    if (!want.present) return;
    makeImage(name, want.image, want.sizeBytes, FsSpec{want.fsType, want.files});
    device(node, name, want.recorded);
  };
  // The factory partition becomes zetoboot1 and the boot partition zetoboot2.
  partition("/dev/zetoboot1", cfg.factory, "zetoboot1");
  partition("/dev/zetoboot2", cfg.boot, "zetoboot2");
  if (cfg.md0.present) {
    // A built md0 needs a positive size in whole 512-byte sectors: 1000 is rejected, 1024
    // accepted.
    if (cfg.md0.image.empty() && (cfg.md0.sizeBytes == 0 || cfg.md0.sizeBytes % 512))
      Throw("/dev/md0 size must be a multiple of 512");
    makeImage("md0", cfg.md0.image, cfg.md0.sizeBytes, cfg.md0.fs);
    device("/dev/md0", "md0", cfg.md0.recorded);
  }
  if (cfg.sda.present) {
    // The disk is a sparse file partitioned by the sfdisk script. Each partition listed in
    // partitionFs is formatted in its own image, copied in at its start sector times 512, and the
    // temporary image is removed.
    std::string image = img + "/sda.img";
    Truncate(image, cfg.sda.sizeBytes);
    if (!cfg.sda.sfdiskScript.empty())
      util::RunOrThrow({"/sbin/sfdisk", "-q", "--no-reread", "--no-tell-kernel", image},
                       cfg.sda.sfdiskScript);
    std::vector<Part> parts = cfg.sda.sfdiskScript.empty() ? std::vector<Part>{} : ReadPartitionTable(image);
    for (const auto& [num, fs] : cfg.sda.partitionFs) {
      const Part* p = nullptr;
      // The last partition with that number in the dump is used.
      for (const auto& q : parts)
        if (q.number == num) p = &q;
      if (!p) Throw("/dev/sda has no partition " + std::to_string(num));
      std::string pimg = img + "/sda" + std::to_string(num) + ".img";
      MakeFsImage(pimg, p->size * 512, fs, base + "/stage/sda" + std::to_string(num));
      CopyInto(pimg, image, p->start * 512);
      ::unlink(pimg.c_str());
    }
    // One node for the whole disk and one per partition, each partition a slice of the same image.
    AddBlockNode("/dev/sda", image);
    for (const auto& p : parts)
      AddBlockNode("/dev/sda" + std::to_string(p.number), image, p.start * 512, p.size * 512);
  }
  for (size_t i = 0; i < cfg.volumes.size(); ++i) {
    const VolumeSpec& v = cfg.volumes[i];
    // tmpfs volumes have no image; FillInside mounts them.
    if (v.kind != VolumeKind::Ext4) {
      if (v.recorded || !v.image.empty()) Throw("volume " + v.path + ": only an ext4 volume has a device");
      continue;
    }
    // Image names follow the volume index: the second volume uses volume2.img.
    const std::string name = "volume" + std::to_string(i + 1);
    makeImage(name, v.image, v.sizeBytes, FsSpec{"ext4", {}});
    device(VolumeDevice(v, i), name, v.recorded);
  }
  if (!recordedImages.empty()) {
    MkdirP(base + "/rec", 0700);
    // The recorder starts once every recorded image exists. Their nodes are then attached through
    // its descriptors to files under base/rec.
    recorder.Start(base + "/rec", recordedImages);
    for (std::size_t i = 0; i < deferred.size(); ++i)
      AddBlockNode(deferred[i], base + "/rec/" + recordedImages[i].name, 0, 0, recorder.fd(i));
  }

  // /dev/log
  logSock.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!logSock) ThrowErrno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string logPath = R("/dev/log");
  // sun_path is a fixed array; a longer path would not fit with its terminator.
  if (logPath.size() >= sizeof addr.sun_path) Throw("socket path too long: " + logPath);
  std::strcpy(addr.sun_path, logPath.c_str());
  if (bind(logSock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ThrowErrno("bind " + logPath);
  // Any user inside may send to it.
  chmod(logPath.c_str(), 0666);
  // Asks for a 4 MiB receive buffer so bursts of log lines are held until read; the kernel may
  // grant less.
  int rcv = 4 << 20;
  setsockopt(logSock.get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);

  // /dev/ttyS1: the slave side of a pty.
  ptyMaster.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!ptyMaster || grantpt(ptyMaster.get()) != 0 || unlockpt(ptyMaster.get()) != 0) ThrowErrno("pty");
  char slaveName[64];
  if (ptsname_r(ptyMaster.get(), slaveName, sizeof slaveName) != 0) ThrowErrno("ptsname");
  ptySlave.reset(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!ptySlave) ThrowErrno(std::string("open ") + slaveName);
  termios tio;
  if (tcgetattr(ptySlave.get(), &tio) == 0) {
    // Raw mode, so written bytes reach the master unchanged.
    cfmakeraw(&tio);
    tcsetattr(ptySlave.get(), TCSANOW, &tio);
  }
  // An empty file serves as the mount point for binding the slave device.
  WriteFileAt(R("/dev/ttyS1"), "", 0600);
  Mount(slaveName, R("/dev/ttyS1"), nullptr, MS_BIND);

  // /proc with the appliance's kernel control files.
  Mount("proc", R("/proc"), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // A tmpfs over /proc/sys/kernel replaces the kernel's directory with one holding only the
  // simulated control files.
  Tmpfs(R("/proc/sys/kernel"), "mode=0555");
  std::string flag = R("/proc/sys/kernel/zeto_install_flag");
  if (mkfifo(flag.c_str(), 0666) != 0) ThrowErrno("mkfifo " + flag);
  chmod(flag.c_str(), 0666);
  // Opened for reading and writing without blocking. The open does not wait for a writer, and the
  // FIFO always has a writer, so reads do not see end of file.
  fifo.reset(::open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo) ThrowErrno("open " + flag);
  // The version files exist only when configured.
  if (cfg.hwVersion) WriteFileAt(R("/proc/sys/kernel/zeto_hw_version"), *cfg.hwVersion, 0444);
  if (cfg.hwRevision) WriteFileAt(R("/proc/sys/kernel/zeto_hw_revision"), *cfg.hwRevision, 0444);

  // The build's programs and the preload library.
  const HostPaths& host = Host();
  BindReadOnly(host.binDir, R("/sim/bin"));
  BindReadOnly(host.libDir, R("/sim/lib"));
  struct stat st;
  // The checksum tool must exist before it is put in place as /usr/bin/cksum.
  if (stat(host.cksumTool.c_str(), &st) != 0) ThrowErrno("the checksum tool " + host.cksumTool);
  // With a writable /usr the tool replaces /usr/bin/cksum in the overlay. Otherwise it is bound
  // over the existing file, since a bind target must exist.
  if (usrWritable) {
    ::unlink(R("/usr/bin/cksum").c_str());
    CopyPath(host.cksumTool, R("/usr/bin/cksum"));
  } else {
    Mount(host.cksumTool, R("/usr/bin/cksum"), nullptr, MS_BIND);
  }

  // The answers the simulated BIOS gives, as decimal text.
  WriteFileAt(R(state::kBiosModel), std::to_string(cfg.biosModel), 0644);
  WriteFileAt(R(state::kBiosCommandResult), std::to_string(cfg.biosCommandResult), 0644);
  if (cfg.initrd) MkdirP(R("/initrd"));
}

// Runs after the chroot, so the paths are the appliance's own.
void Appliance::Impl::FillInside() {
  // Volumes.
  for (size_t i = 0; i < cfg.volumes.size(); ++i) {
    const VolumeSpec& v = cfg.volumes[i];
    MkdirP(v.path);
    // tmpfs volumes get their configured size; ext4 volumes mount the device node BuildRoot made
    // for them.
    if (v.kind == VolumeKind::Tmpfs)
      Tmpfs(v.path, "mode=0755,size=" + std::to_string(v.sizeBytes));
    else
      Mount(VolumeDevice(v, i), v.path, "ext4", 0);
  }
  WriteFileAt("/etc.defaults/zetoinfo.conf", KeyValueText(cfg.defaultsInfo), 0644);
  WriteFileAt("/etc/zetoinfo.conf", KeyValueText(cfg.info), 0644);
  WriteFileAt("/etc.defaults/VERSION", KeyValueText(cfg.version), 0644);
  // A configured table is written as given. Otherwise there is one row per volume: a USB volume at
  // index 2, "/volumeUSB1/usbshare1", gives "/dev/usb3p1 /volumeUSB1/usbshare1 normal none loc-usb
  // cnr-none". "cnr-none" is no known container word, so the table parser classes it as other.
  std::string tab;
  if (cfg.volumeTab) {
    tab = *cfg.volumeTab;
  } else {
    for (size_t i = 0; i < cfg.volumes.size(); ++i) {
      const VolumeSpec& v = cfg.volumes[i];
      std::string loc = VolumeLocation(v.path);
      std::string cnr = loc == "loc-internal" ? "cnr-internal" : loc == "loc-eunit" ? "cnr-eunit" : "cnr-none";
      tab += VolumeDevice(v, i) + " " + v.path + " normal none " + loc + " " + cnr + "\n";
    }
  }
  // This is the path the volume-table reader uses by default.
  WriteFileAt("/run/zetostorage/volumetab", tab, 0644);
  for (const auto& m : cfg.tmpMarkers) WriteFileAt("/tmp/" + m, "", 0644);
  for (size_t i = 0; i < cfg.patches.size(); ++i) {
    const PatchSpec& p = cfg.patches[i];
    MkdirP(p.path);
    // A patch with no host directory starts empty.
    if (patchSources[i]) util::CopyTree(patchSources[i].get(), p.path);
    if (p.withUpdater) {
      std::string bin;
      if (!util::ReadWhole(kSimUpdater, &bin)) ThrowErrno(std::string("read ") + kSimUpdater);
      WriteFileAt(p.path + "/updater", bin, 0755);
    }
    for (const auto& [name, f] : p.files) WriteFileAt(p.path + "/" + name, f.content, f.mode);
  }
  // The host directories are closed once copied.
  patchSources.clear();
  // Configured files are written after the patches, so they override patch content; the removals
  // in cfg.absent come after both.
  for (const auto& [path, f] : cfg.files) WriteFileAt(path, f.content, f.mode);
  for (const auto& path : cfg.absent) util::RemoveTree(path);
  // Read-only volumes are remounted last, so everything above could still write to them.
  for (const auto& v : cfg.volumes)
    if (v.readOnly) Mount("none", v.path, nullptr, MS_REMOUNT | MS_RDONLY);
}

// What the building wrote on recorded devices becomes durable: a flush of
// each device after its file system has written everything out.
void Appliance::Impl::FlushRecorded() {
  // With no recorder running, nothing was recorded.
  if (recorder.pid() < 0) return;
  for (const auto& v : cfg.volumes) {
    if (!v.recorded) continue;
    Fd d(::open(v.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs first writes the file system's dirty data to its loop device.
    if (!d || syncfs(d.get()) != 0) ThrowErrno("syncfs " + v.path);
  }
  for (const auto& loop : loops) {
    // Then fsync on the loop device pushes that data on to the recorder's file.
    if (Recorded(loop) && fsync(loop.fd.get()) != 0) ThrowErrno("flush " + loop.image);
  }
}

// Used by the destructor and by the constructor when Build throws, so it must cope with a
// half-built appliance and cannot throw. If the process cannot return to the caller's namespaces
// or root, it aborts rather than stay inside.
void Appliance::Impl::Leave() noexcept {
  helper.Stop();
  // The next syslog() reconnects, now to the host's /dev/log.
  closelog();
  // Recorded volumes are written out while the recorder still answers;
  // what is left mounted goes with the namespace.
  if (chrooted && recorder.pid() >= 0) {
    for (const auto& v : cfg.volumes) {
      // A busy volume is detached lazily instead.
      if (v.recorded && umount2(v.path.c_str(), 0) != 0) umount2(v.path.c_str(), MNT_DETACH);
    }
  }
  if (unshared) {
    if (setns(oldMnt.get(), CLONE_NEWNS) != 0) {
      std::fprintf(stderr, "zsim: cannot return to the original mount namespace: %s\n", std::strerror(errno));
      std::abort();
    }
    if (fchdir(oldRoot.get()) != 0 || chroot(".") != 0) {
      std::fprintf(stderr, "zsim: cannot return to the original root: %s\n", std::strerror(errno));
      std::abort();
    }
    // Without the old working directory, the process falls back to "/".
    if (!oldCwd || fchdir(oldCwd.get()) != 0) {
      if (chdir("/") != 0) std::abort();
    }
    if (setns(oldIpc.get(), CLONE_NEWIPC) != 0) {
      std::fprintf(stderr, "zsim: cannot return to the original IPC namespace: %s\n", std::strerror(errno));
      std::abort();
    }
  }
  unshared = chrooted = false;
  // Loop devices and the recorder are released only after the process is out of the appliance.
  loops.clear();
  recorder.Stop();
  patchSources.clear();
  logSock.reset();
  fifo.reset();
  ptyMaster.reset();
  ptySlave.reset();
  g_inside = false;
}

// A failed Build is undone before the exception propagates, so a throwing constructor leaves the
// process where it started.
Appliance::Appliance(const ApplianceConfig& config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = config;
  try {
    impl_->Build();
  } catch (...) {
    impl_->Leave();
    throw;
  }
}

Appliance::~Appliance() { impl_->Leave(); }

const ApplianceConfig& Appliance::config() const { return impl_->cfg; }

std::vector<MountEntry> Appliance::Mounts() const { return ReadMounts(); }

// The last match wins, which is the top mount when several are stacked at one point.
std::optional<MountEntry> Appliance::MountedAt(const std::string& mountPoint) const {
  std::optional<MountEntry> found;
  for (auto& m : ReadMounts())
    if (m.mountPoint == mountPoint) found = m;
  return found;
}

// Compares the current table with the snapshot taken after building, by mount point, device and
// type. Each snapshot entry absorbs at most one current entry, so a second identical mount on the
// same point shows up as extra.
std::vector<MountEntry> Appliance::ExtraMounts() const {
  std::vector<MountEntry> now = ReadMounts(), extra;
  std::vector<bool> used(impl_->initialMounts.size(), false);
  for (auto& m : now) {
    bool known = false;
    for (size_t i = 0; i < impl_->initialMounts.size() && !known; ++i) {
      const auto& o = impl_->initialMounts[i];
      if (!used[i] && o.mountPoint == m.mountPoint && o.device == m.device && o.type == m.type) {
        used[i] = true;
        known = true;
      }
    }
    if (!known) extra.push_back(m);
  }
  return extra;
}

// If the boot node is mounted somewhere, its files are read there. Otherwise it is mounted
// read-only as ext2 under the state directory, read, and unmounted again, also when reading
// throws.
FileMap Appliance::BootFiles(int n) {
  if (n != 1 && n != 2) Throw("boot partition number must be 1 or 2");
  std::string node = "/dev/zetoboot" + std::to_string(n);
  for (auto& m : ReadMounts())
    if (m.device == node) return util::ReadTree(m.mountPoint);
  std::string mnt = std::string(state::kDir) + "/mnt" + std::to_string(n);
  MkdirP(mnt);
  if (::mount(node.c_str(), mnt.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0)
    ThrowErrno("mount " + node + " read-only");
  FileMap files;
  try {
    files = util::ReadTree(mnt);
  } catch (...) {
    umount(mnt.c_str());
    throw;
  }
  if (umount(mnt.c_str()) != 0) ThrowErrno("umount " + mnt);
  return files;
}

RunResult Appliance::Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) Throw("Run: empty argument list");
  // The program sees a small fixed environment, plus the sanitizer options and TZ from the caller.
  // options.env is applied last and overrides these. The map keeps the variables sorted by name.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", "/root"}, {"LANG", "C"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (const char* v = getenv(keep)) env[keep] = v;
  if (options.preload) {
    env["LD_PRELOAD"] = kPreloadLib;
    // A sanitized program complains when another library is loaded first.
    std::string& asan = env["ASAN_OPTIONS"];
    // Joined with ":" when other ASan options are already set.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // The close-on-exec ends do not leak into the child; dup2 clears the flag on the copies placed
  // at 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) ThrowErrno("pipe");
  util::IgnoreSigpipe guard;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) ThrowErrno("fork");
  if (pid == 0) {
    // The child is killed when this process dies; the getppid check catches a parent that died
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A process group of its own lets a timeout kill the child together with anything it started.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and changed dispositions would otherwise carry through exec.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Only the three standard streams reach the appliance's program: what
    // the host (a test runner's log, say) left open is not the appliance's.
    close_range(3, ~0U, 0);
    if (chdir(options.cwd.c_str()) != 0) {
      dprintf(2, "zsim: cannot enter %s: %s\n", options.cwd.c_str(), std::strerror(errno));
      _exit(127);
    }
    // A name containing a slash is run as given; a bare name goes through execvpe's PATH search.
    if (std::strchr(args[0], '/'))
      execve(args[0], args.data(), envp.data());
    else
      execvpe(args[0], args.data(), envp.data());
    // Reached only when exec failed; the exit code is 127, as a shell would give.
    dprintf(2, "zsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Fd inW(in[1]), outR(out[0]), errR(err[0]);
  // With no input, the write end is closed now, so the child reads end of file at once.
  if (options.stdinData.empty()) inW.reset();
  // Non-blocking ends let one loop drain both outputs and feed input without stalling.
  fcntl(outR.get(), F_SETFL, O_NONBLOCK);
  fcntl(errR.get(), F_SETFL, O_NONBLOCK);
  if (inW) fcntl(inW.get(), F_SETFL, O_NONBLOCK);

  // The child's end wakes the loop through a process descriptor: its pipes
  // close a moment before it can be reaped, and programs that close their
  // output early leave nothing else to wait on.
  Fd childFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  RunResult res;
  size_t sent = 0;
  bool exited = false;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Whole milliseconds since start. The seconds and nanoseconds parts may have opposite signs:
  // 10.9 s to 11.1 s gives 1000 - 800 = 200.
  auto elapsedMs = [&] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  };
  long exitedAt = 0;
  // Reads the head of the progress file under a shared lock without waiting for it; if the writer
  // holds the lock, this round takes no sample. A value equal to the previous sample is not stored
  // again.
  auto sample = [&] {
    int fd = ::open(state::kProgressFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      char buf[state::kProgressHeadMax];
      ssize_t n = pread(fd, buf, sizeof buf, 0);
      flock(fd, LOCK_UN);
      std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
      // A file just created and not yet written is no record.
      if (!s.empty() && (res.progressSamples.empty() || res.progressSamples.back() != s))
        res.progressSamples.push_back(s);
    }
    ::close(fd);
  };
  for (;;) {
    pollfd fds[4];
    int nf = 0;
    if (outR) fds[nf++] = {outR.get(), POLLIN, 0};
    if (errR) fds[nf++] = {errR.get(), POLLIN, 0};
    if (inW) fds[nf++] = {inW.get(), POLLOUT, 0};
    if (childFd && !exited) fds[nf++] = {childFd.get(), POLLIN, 0};
    // While progress is polled, the wait is zero and a 250-microsecond sleep paces the samples;
    // otherwise each round waits up to 20 ms.
    int wait = options.pollProgress && !exited ? 0 : 20;
    if (nf) poll(fds, static_cast<nfds_t>(nf), wait);
    else if (wait) usleep(static_cast<useconds_t>(wait) * 1000);
    if (options.pollProgress && !exited) {
      sample();
      usleep(250);
    }
    char buf[65536];
    // Each output is read until it would block; end of file or a real error closes this side.
    for (Fd* f : {&outR, &errR}) {
      if (!*f) continue;
      for (;;) {
        ssize_t r = ::read(f->get(), buf, sizeof buf);
        if (r > 0) {
          (f == &outR ? res.out : res.err).append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) f->reset();
        break;
      }
    }
    // Input is fed in pieces as the pipe accepts it. The end is closed after the last byte or on
    // an error other than EAGAIN, which gives the child end of file.
    if (inW) {
      ssize_t w = ::write(inW.get(), options.stdinData.data() + sent, options.stdinData.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN) || sent == options.stdinData.size()) inW.reset();
    }
    if (!exited) {
      int st;
      // The child is reaped without blocking. Its exit code or signal is recorded, and when
      // progress is polled a last sample is taken.
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        exited = true;
        exitedAt = elapsedMs();
        res.status = st;
        if (WIFEXITED(st)) res.exitCode = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
        if (options.pollProgress) sample();
      } else if (r < 0 && errno != EINTR) {
        exited = true;  // reaped elsewhere
        exitedAt = elapsedMs();
      } else if (elapsedMs() > static_cast<long>(options.timeoutSeconds) * 1000) {
        res.timedOut = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
    }
    // Output is complete when both pipes are closed; programs left running in
    // the background may keep them open, so stop waiting a second after the exit.
    if (exited && ((!outR && !errR) || elapsedMs() - exitedAt > 1000)) break;
  }
  return res;
}

// The raw text of each progress record.
std::vector<std::string> Appliance::ProgressHistory() const {
  std::vector<std::string> out;
  for (auto& r : ProgressRecords()) out.push_back(r.raw);
  return out;
}

// Each frame is a 4-byte length, an 8-byte time in nanoseconds, then the record text, so a length
// of 5 makes a 17-byte frame. A frame that runs past the end stops the reading.
std::vector<ProgressRecord> Appliance::ProgressRecords() const {
  std::string log;
  std::vector<ProgressRecord> out;
  if (!util::ReadWhole(state::kProgressLog, &log)) return out;
  size_t pos = 0;
  while (pos + 12 <= log.size()) {
    std::uint32_t len;
    std::memcpy(&len, log.data() + pos, 4);
    if (pos + 12 + len > log.size()) break;
    ProgressRecord r = ParseProgress(log.substr(pos + 12, len));
    std::memcpy(&r.timeNs, log.data() + pos + 4, 8);
    out.push_back(r);
    pos += 12 + len;
  }
  return out;
}

// Reads the frames of the helper's shared syslog buffer, each a 4-byte length followed by the
// datagram. Reading runs from syslogSkip up to the length, which is loaded with acquire ordering.
std::vector<SyslogLine> Appliance::Syslog() {
  impl_->helper.Sync();
  const HelperShared* sh = impl_->helper.shared();
  std::uint64_t len = sh->syslogLen.load(std::memory_order_acquire);
  std::vector<SyslogLine> out;
  std::uint64_t pos = impl_->syslogSkip;
  while (pos + 4 <= len) {
    std::uint32_t n;
    std::memcpy(&n, sh->syslog + pos, 4);
    out.push_back(ParseSyslog(std::string(sh->syslog + pos + 4, n)));
    pos += 4 + n;
  }
  return out;
}

std::vector<std::string> Appliance::SyslogTexts() {
  std::vector<std::string> out;
  for (auto& l : Syslog()) out.push_back(l.text);
  return out;
}

bool Appliance::SyslogContains(const std::string& needle) {
  for (auto& l : Syslog())
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}

// Nothing is erased; later Syslog calls just start at the current end of the buffer.
void Appliance::ClearSyslog() {
  impl_->helper.Sync();
  impl_->syslogSkip = impl_->helper.shared()->syslogLen.load(std::memory_order_acquire);
}

int Appliance::InstallFlagCount() {
  impl_->helper.Sync();
  return static_cast<int>(impl_->helper.shared()->installCount.load(std::memory_order_acquire));
}

std::string Appliance::InstallFlagBytes() {
  impl_->helper.Sync();
  const HelperShared* sh = impl_->helper.shared();
  return std::string(sh->flagBytes, sh->flagLen.load(std::memory_order_acquire));
}

std::string Appliance::SerialBytes() {
  impl_->helper.Sync();
  const HelperShared* sh = impl_->helper.shared();
  return std::string(sh->serial, sh->serialLen.load(std::memory_order_acquire));
}

namespace {
struct BiosFrame {
  std::uint32_t request;
  std::string body;
};
// Each frame is two 4-byte words, the request and the body length, followed by the body; a
// truncated last frame is dropped.
std::vector<BiosFrame> ReadBiosLog() {
  std::string log;
  std::vector<BiosFrame> out;
  if (!util::ReadWhole(state::kBiosLog, &log)) return out;
  size_t pos = 0;
  while (pos + 8 <= log.size()) {
    std::uint32_t head[2];
    std::memcpy(head, log.data() + pos, 8);
    if (pos + 8 + head[1] > log.size()) break;
    out.push_back({head[0], log.substr(pos + 8, head[1])});
    pos += 8 + head[1];
  }
  return out;
}
}  // namespace

// Only command frames of exactly kBiosRecordSize bytes count. The command and length are the first
// two 8-byte fields, and data is the 128 bytes from offset 16.
std::vector<BiosRecord> Appliance::BiosRecords() const {
  std::vector<BiosRecord> out;
  for (auto& f : ReadBiosLog()) {
    if (f.request != static_cast<std::uint32_t>(state::kBiosCommand) || f.body.size() != state::kBiosRecordSize)
      continue;
    BiosRecord r;
    std::memcpy(r.raw.data(), f.body.data(), state::kBiosRecordSize);
    std::memcpy(&r.command, f.body.data(), 8);
    std::memcpy(&r.length, f.body.data() + 8, 8);
    r.data = f.body.substr(16, 128);
    out.push_back(r);
  }
  return out;
}

int Appliance::BiosModelQueries() const {
  int n = 0;
  // The comparison adds 1 for each model-query frame.
  for (auto& f : ReadBiosLog()) n += f.request == static_cast<std::uint32_t>(state::kBiosModelQuery);
  return n;
}

void Appliance::SetBiosModel(int answer) { WriteFileAt(state::kBiosModel, std::to_string(answer), 0644); }

void Appliance::SetBiosCommandResult(int answer) {
  WriteFileAt(state::kBiosCommandResult, std::to_string(answer), 0644);
}

// An exclusive open of a block device fails while the device is mounted or held exclusively
// elsewhere, and while this hold lasts it makes those fail in turn.
DeviceHold Appliance::HoldDeviceExclusive(const std::string& blockNode) {
  int fd = ::open(blockNode.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open " + blockNode + " exclusively");
  return DeviceHold(fd);
}

// A copy of the loop-name map.
std::map<std::string, std::string> Appliance::LoopDevices() const { return impl_->loopNames; }

pid_t Appliance::HelperPid() const { return impl_->helper.pid(); }

pid_t Appliance::RecorderPid() const { return impl_->recorder.pid(); }

}  // namespace zsim
