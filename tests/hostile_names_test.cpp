// Names that a shell would read as code: patch directories, target volumes
// given with -v and file names inside the patch that hold blanks, quotes,
// command substitutions, ";", "|", newlines and a leading "-". Every payload
// creates a marker file if it is ever run. A run must run none of them,
// change nothing outside the places an update writes to, and end as the
// same patch under a plain name would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "tests/update_scenario.h"

namespace {

using updtest::UpdateScenario;
using zfix::BootSet;

constexpr char kMarker[] = "PWNED-";  // every payload creates a file named so

// What a file-system entry is, with its bytes for a regular file and its
// target for a link.
struct Entry {
  char type = '?';  // f, d, l, or o (other)
  mode_t mode = 0;
  std::string data;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

void Walk(const std::string& dir, const std::string& shown, const std::set<std::string>& skip, Tree* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const auto& name : names) {
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    const std::string key = shown.empty() ? path : shown + path.substr(dir.size());
    if (skip.count(path)) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.data = zsim::ReadFile(path).value_or("<unreadable>");
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      char buf[4096];
      const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      e.data.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else {
      e.type = 'o';
    }
    (*out)[key] = e;
    if (S_ISDIR(st.st_mode)) Walk(path, key, skip, out);
  }
}

// The appliance's own files: everything but the kernel's trees, the device
// nodes, the host's programs and the simulator's files.
Tree Appliance() {
  Tree t;
  Walk("/", "", {"/proc", "/sys", "/dev", "/usr", "/sim", "/.zetosim", "/tmp/.zfix-md0"}, &t);
  return t;
}

// The system root partition, read through a private read-only mount.
Tree RootPartition() {
  const std::string mnt = "/tmp/.hostile-md0";
  zsim::MakeDirs(mnt);
  Tree t;
  if (mount(zfix::kMigrationDev, mnt.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) == 0) {
    Walk(mnt, "md0:", {mnt + "/lost+found"}, &t);
    umount(mnt.c_str());
  } else {
    t["md0:"] = Entry{'?', 0, "cannot mount"};
  }
  rmdir(mnt.c_str());
  return t;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Entries of the host's /tmp and of the current directory named like a
// marker: the fixture builds the patch on the host, with the same names.
std::set<std::string> HostMarkers() {
  std::set<std::string> found;
  for (const char* dir : {"/tmp", "."}) {
    if (DIR* d = opendir(dir)) {
      while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, kMarker, strlen(kMarker)) == 0) found.insert(std::string(dir) + "/" + e->d_name);
      }
      closedir(d);
    }
  }
  return found;
}

bool IsMarker(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, strlen(kMarker), kMarker) == 0;
}

// One hostile setting of a run.
struct HostileCase {
  const char* name;
  std::string dir = zfix::kPatchDir;  // where the patch lies
  std::string start;                  // first command-line word; empty: "<dir>/updater" from dir
  std::string cwd;                    // where a relative start is made from
  std::string volumeArg;              // -v argument; empty: no -v
  std::vector<std::string> names{};    // files of the patch under hostile names (a manifest line each)
  std::vector<std::string> lineless{};  // the same, without a manifest line (blanks and newlines cannot have one)
  bool dualHead = false;
  bool brokenArchive = false;  // hda1.tgz that xz rejects, decompressed with -x
  int code = 0;
  char letter = 'R';
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// The target volume of the run: the -v argument, of which 31 bytes are kept.
std::string VolumeOf(const HostileCase& c) {
  return c.volumeArg.empty() ? std::string(zfix::kVolume) : c.volumeArg.substr(0, 31);
}

class HostileNames : public UpdateScenario, public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    base_.zImageBytes = 48 * 1024;
    base_.rdBytes = 64 * 1024;
    UpdateScenario::SetUp();
  }

  // Builds the patch of the case and boots.
  void Prepare() {
    const HostileCase& c = GetParam();
    const std::set<std::string> hostBefore = HostMarkers();
    zfix::PatchOptions o{.dir = c.dir,
                         .zImageBytes = 64 * 1024,
                         .rdBytes = 96 * 1024,
                         .archiveBytes = 128 * 1024,
                         .corruptArchive = c.brokenArchive};
    for (const auto& n : c.names) {
      o.extraFiles[n] = {"bytes of " + n + "\n"};
      // The checksum tool would read a leading "-" as an option: that line
      // is written below from a neutral name.
      if (n[0] == '-') o.unlisted.insert(n);
    }
    for (const auto& n : c.lineless) {
      o.extraFiles[n] = {"bytes of " + n + "\n"};
      o.unlisted.insert(n);
    }
    MakePatch(o);
    AddDashLines();
    EXPECT_EQ(hostBefore, HostMarkers()) << "a name ran on the host while the patch was built";

    Config().tmpMarkers = {c.dualHead ? ".dualhead" : ".not.dualhead"};
    if (VolumeOf(c) != zfix::kVolume) Config().files[VolumeOf(c) + "/.volume"] = {""};
    factoryBefore_ = Config().factory.files;
    Boot();
    before_ = Appliance();
    rootBefore_ = RootPartition();
  }

  // Manifest lines for the names with a leading "-", inserted before the
  // trailer, which is written again.
  void AddDashLines() {
    std::string lines;
    for (const auto& n : GetParam().names) {
      if (n[0] != '-') continue;
      std::string line = zfix::ManifestLine("dash-name", patch_.files[n]);
      line.replace(line.find(" dash-name "), strlen(" dash-name "), " " + n + " ");
      lines += line;
    }
    if (lines.empty()) return;
    const std::size_t trailer = patch_.manifest.rfind("# ");
    lines = patch_.manifest.substr(0, trailer) + lines;
    patch_.manifest = lines + zfix::ManifestTrailer(lines);
    patch_.files[ZETO_CKSUM_FILE] = patch_.manifest;
    Config().patches.back().files[ZETO_CKSUM_FILE].content = patch_.manifest;
  }

  zsim::RunResult Run() {
    const HostileCase& c = GetParam();
    std::vector<std::string> args;
    if (!c.volumeArg.empty()) args = {"-v", c.volumeArg};
    if (c.brokenArchive) args.push_back("-x");
    if (c.start.empty()) return Update(args);
    std::vector<std::string> argv{c.start};
    argv.insert(argv.end(), args.begin(), args.end());
    zsim::RunOptions o;
    o.cwd = c.cwd;
    zsim::RunResult r = Sim().Run(argv, o);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // What the run may change: its progress, message, log and scratch files,
  // the mount points, the staged files and the backup on the target volume, and the sources
  // moved out of the patch directory with their notes.
  bool Allowed(const std::string& path) const {
    static const std::set<std::string> kScratch = {
        "/tmp/update.progress", "/tmp/update.message",          "/var/log/zetoupdate.log",
        "/tmp/cksum.tmp",       "/tmp/checksum.zeto.tmp",       "/tmp/checksum.zeto.recover",
        "/tmp/bootmnt",         "/tmpRoot",                     "/tmp/.hostile-md0"};
    if (kScratch.count(path)) return true;
    if (path == "/run/mount" || path.rfind("/run/mount/", 0) == 0) return true;  // mount(8)'s own records
    const std::string vol = VolumeOf(GetParam());
    for (const char* staged : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "checksum.zeto", "ZetoUpgradeIndexdb.txz",
                               "ZetoUpgradeZetohdpackImg.txz", "ZetoUpgradePackages", "zetob@ckup"}) {
      const std::string p = vol + "/" + staged;
      if (path == p || path.rfind(p + "/", 0) == 0) return true;
    }
    for (const char* moved : {"hda1.tgz", "packages", "indexdb.txz", "zetohdpack_img.txz"}) {
      const std::string p = patch_.dir + "/" + moved;
      if ((path == p || path.rfind(p + "/", 0) == 0) && !after_.count(path)) return true;
    }
    // The notes of what was moved out of the patch directory.
    const std::string notes = patch_.dir + "/.staged";
    return path == notes || path.rfind(notes + "/", 0) == 0;
  }

  void ExpectNothingRan() {
    after_ = Appliance();
    for (const auto& [path, e] : after_) {
      if (IsMarker(path) && !before_.count(path)) ADD_FAILURE() << "payload ran: " << Printable(path);
    }
    std::set<std::string> all;
    for (const auto& [p, e] : before_) all.insert(p);
    for (const auto& [p, e] : after_) all.insert(p);
    for (const auto& p : all) {
      auto b = before_.find(p), a = after_.find(p);
      const bool same = b != before_.end() && a != after_.end() && b->second == a->second;
      if (!same && !Allowed(p)) {
        ADD_FAILURE() << (b == before_.end() ? "created: " : a == after_.end() ? "removed: " : "changed: ")
                      << Printable(p);
      }
    }
    EXPECT_EQ(factoryBefore_, Sim().BootFiles(1)) << "factory partition changed";
  }

  // The root partition gains only the System Migration copy.
  void ExpectRootPartition(bool copied) {
    Tree now = RootPartition();
    for (const auto& [p, e] : rootBefore_) EXPECT_TRUE(now.count(p)) << "removed: " << Printable(p);
    for (const auto& [p, e] : now) {
      if (rootBefore_.count(p)) continue;
      EXPECT_TRUE(p == "md0:/.zeto" || p.rfind("md0:/.zeto/patch", 0) == 0) << "created: " << Printable(p);
      if (IsMarker(p)) ADD_FAILURE() << "payload ran: " << Printable(p);
    }
    if (!copied) return;
    const zsim::FileMap copy = zfix::MigrationCopy();
    for (const auto& name : patch_.migrationFiles) {
      EXPECT_EQ(patch_.files[name], copy.count(name) ? copy.at(name) : "<missing>") << Printable(name);
    }
    EXPECT_EQ(patch_.migrationFiles.size() + 1, copy.size());
    const std::string dir = "/tmp/.hostile-copy";
    for (const auto& [name, bytes] : copy) zsim::WriteFile(dir + "/" + name, bytes);
    EXPECT_EQ(0, ZETOCksumVerify(dir.c_str()));
    zsim::RemoveAll(dir);
  }

  void ExpectStaged(bool staged) {
    const std::string vol = VolumeOf(GetParam());
    if (staged) {
      EXPECT_EQ(patch_.tar, zsim::ReadFile(vol + "/ZetoUpgrade.tar").value_or("<missing>"));
      EXPECT_EQ(0, ZETOCksumVerify(vol.c_str()));
      EXPECT_EQ(patch_.files["packages/zeto-base.spk"],
                zsim::ReadFile(vol + "/ZetoUpgradePackages/zeto-base.spk").value_or("<missing>"));
      EXPECT_EQ(patch_.files["indexdb.txz"], zsim::ReadFile(vol + "/ZetoUpgradeIndexdb.txz").value_or("<missing>"));
      EXPECT_EQ(patch_.files["zetohdpack_img.txz"],
                zsim::ReadFile(vol + "/ZetoUpgradeZetohdpackImg.txz").value_or("<missing>"));
    } else {
      for (const char* name : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "ZetoUpgradePackages",
                               "ZetoUpgradeIndexdb.txz", "ZetoUpgradeZetohdpackImg.txz"}) {
        EXPECT_FALSE(Has(vol + "/" + name)) << name;
      }
    }
    EXPECT_FALSE(Has(vol + "/zetob@ckup"));
  }

  zsim::FileMap factoryBefore_;
  Tree before_, after_, rootBefore_;
};

TEST_P(HostileNames, RunsNothingAndChangesOnlyWhatAnUpdateChanges) {
  const HostileCase& c = GetParam();
  // A payload of the -v argument must survive the cut to 31 bytes whole,
  // unless the case is about the cut.
  if (c.volumeArg.find("PWNED-v") != std::string::npos) {
    ASSERT_LE(c.volumeArg.size(), 31u) << Printable(c.volumeArg);
  }
  Prepare();
  zsim::RunResult r = Run();
  ExpectNothingRan();
  ExpectReleased();
  const bool lineless = !c.lineless.empty();
  for (const auto& n : c.lineless) {
    EXPECT_TRUE(Sim().SyslogContains("failed to get checksum, file(" + n + ")")) << Printable(n) << Log();
  }
  if (c.code == 0) {
    EXPECT_EQ(0, r.exitCode) << r.err << Log();
    EXPECT_EQ("R:0", zfix::LastProgress(Sim()));
    ExpectBoot(BootSet::New);
    ExpectStaged(true);
    ExpectRootPartition(!lineless);
    EXPECT_EQ(0, Count("Failed to accomplish"));
  } else {
    ExpectFailure(r, c.code, c.letter);
    ExpectBoot(BootSet::Old);
    EXPECT_TRUE(Sim().SyslogContains("Restoring [zImage]")) << Log();
    ExpectStaged(false);
    ExpectRootPartition(false);
  }
}

// Each payload makes a marker named after its case and where it sits.
std::string Sub(const std::string& tag) { return "$(touch /tmp/PWNED-" + tag + ")"; }
// A file name holds no "/": its payloads touch a marker in the current
// directory of whatever runs them, and use no blank (so that the name can
// have a manifest line).
std::string FileSub(const std::string& tag) { return "$(touch${IFS}PWNED-" + tag + ")"; }

const HostileCase kCases[] = {
    {.name = "Blank",
     .dir = "/volume1/upd ate dir",
     .volumeArg = "/volume1/vol ume",
     .lineless = {"release notes.txt"}},
    {.name = "CommandSubstitution",
     .dir = "/volume1/upd" + Sub("dir"),
     .volumeArg = "/volume1/" + Sub("v"),
     .names = {"n" + FileSub("file"), FileSub("file2")}},
    {.name = "Backticks",
     .dir = "/volume1/upd`touch /tmp/PWNED-dir`",
     .volumeArg = "/volume1/`touch /tmp/PWNED-v`",
     .names = {"n`touch${IFS}PWNED-file`"}},
    {.name = "SingleQuotes",
     .dir = "/volume1/upd'" + Sub("dir") + "'",
     .volumeArg = "/volume1/'`touch /tmp/PWNED-v`'",
     .names = {"n'" + FileSub("file") + "'", "'"}},
    {.name = "DoubleQuotes",
     .dir = "/volume1/upd\"" + Sub("dir") + "\"",
     .volumeArg = "/volume1/\"`touch /tmp/PWNED-v`\"",
     .names = {"n\"" + FileSub("file") + "\"", "\"'\""}},
    {.name = "Semicolon",
     .dir = "/volume1/upd;touch /tmp/PWNED-dir;",
     .volumeArg = "/volume1/v;touch /tmp/PWNED-v",
     .names = {"n;touch${IFS}PWNED-file;"}},
    {.name = "Pipe",
     .dir = "/volume1/upd|touch /tmp/PWNED-dir|",
     .volumeArg = "/volume1/v|touch /tmp/PWNED-v",
     .names = {"n|touch${IFS}PWNED-file", "n&&touch${IFS}PWNED-and>x"}},
    {.name = "Newline",
     .dir = "/volume1/upd\ntouch /tmp/PWNED-dir\n",
     .volumeArg = "/volume1/v\ntouch /tmp/PWNED-v",
     .lineless = {"n\ntouch PWNED-file\n"}},
    // Started by a relative name from the volume: the first word and the
    // patch directory begin with "-"; so do files of the patch, one of them
    // spelling options that would copy the System Migration copy onto the
    // volume if it reached a program as an option.
    {.name = "LeadingDash",
     .dir = "/volume1/-rf;touch PWNED-dir",
     .start = "-rf;touch PWNED-dir/updater",
     .cwd = "/volume1",
     .names = {"-rt..", "--help", "-"}},
    // The -v argument is cut to 31 bytes in the middle of its quoted payload.
    {.name = "VolumeCutInsideQuotes",
     .volumeArg = "/volume1/cut'$(touch /tmp/PWNED-cut)'"},
    // Failures that roll back: the restore from the backup on a hostile
    // volume, the removal of what was staged there.
    {.name = "MigrationFailureRollsBack",
     .dir = "/volume1/upd`touch /tmp/PWNED-dir`",
     .volumeArg = "/volume1/$(touch /tmp/PWNED-v)",
     .lineless = {"n;touch PWNED-file"},
     .dualHead = true,
     .code = 61,
     .letter = 'C'},
    {.name = "StagingFailureRollsBack",
     .dir = "/volume1/upd;touch /tmp/PWNED-dir",
     .volumeArg = "/volume1/'`touch /tmp/PWNED-v`",
     .brokenArchive = true,
     .code = 26,
     .letter = 'C'},
};

INSTANTIATE_TEST_SUITE_P(Run, HostileNames, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
