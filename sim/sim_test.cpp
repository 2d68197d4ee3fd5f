// The simulated appliance itself: every facility the scenario tests rely on.
#include "sim/sim.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zsim::ApplianceConfig;
using zsim::MiB;

// Helper program inside the appliance, driven by the subcommands bios-query, bios-command,
// progress and progress-close in the tests below.
constexpr char kProbe[] = "/sim/bin/zsim-probe";

// A missing file reads as "<missing>", so it can never match an expected empty string.
std::string Slurp(const std::string& path) { return zsim::ReadFile(path).value_or("<missing>"); }

// Each test fills Config() before Boot(); TearDown then destroys the appliance.
class SimAppliance : public zsim::ApplianceTest {};

// ---- root, configuration files, programs ----

TEST_F(SimAppliance, RootHoldsTheConfiguredFilesAndTheSystemPrograms) {
  // Config() must be filled before Boot(); each map is written with KeyValueText, so
  // supportraid=yes becomes the line supportraid="yes".
  Config().defaultsInfo["supportraid"] = "yes";
  Config().info["enableRCPower"] = "no";
  Config().version["buildnumber"] = "3700";
  Config().tmpMarkers = {".dualhead"};
  Config().files["/usr/zeto/etc/zetoservice.d/a.json"] = {"{}", 0600};
  Config().files["/var/packages/x/enabled"] = {"", 0644};
  // info is set, yet /etc/zetoinfo.conf is listed as absent, and the checks below expect that file
  // to be missing after Boot.
  Config().absent = {"/etc/zetoinfo.conf"};
  Boot();
  EXPECT_EQ("supportraid=\"yes\"\n", Slurp("/etc.defaults/zetoinfo.conf"));
  EXPECT_EQ("buildnumber=\"3700\"\n", Slurp("/etc.defaults/VERSION"));
  EXPECT_FALSE(zsim::Exists("/etc/zetoinfo.conf"));
  // Each name in tmpMarkers is expected to exist under /tmp.
  EXPECT_TRUE(zsim::Exists("/tmp/.dualhead"));
  // /initrd is present here; the next test sets initrd to false and expects it gone.
  EXPECT_TRUE(zsim::Exists("/initrd"));
  EXPECT_TRUE(zsim::Exists("/var/packages/x/enabled"));
  struct stat st;
  ASSERT_EQ(0, stat("/usr/zeto/etc/zetoservice.d/a.json", &st));
  // The 07777 mask drops the file-type bits and keeps the permission and special bits, so the mode
  // must be exactly 0600.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The system's programs are reachable at their usual places.
  for (const char* p : {"/bin/sh", "/bin/cp", "/bin/mount", "/sbin/sfdisk", "/usr/bin/xz"})
    EXPECT_EQ(0, access(p, X_OK)) << p;
  zsim::RunOptions inTmp;
  inTmp.cwd = "/tmp";
  // stdout and stderr are captured separately, and pwd shows that cwd was honoured; exit 7 comes
  // back as exitCode.
  zsim::RunResult r = Sim().Run({"/bin/sh", "-c", "echo out; echo err >&2; pwd; exit 7"}, inTmp);
  EXPECT_EQ(7, r.exitCode);
  EXPECT_EQ("out\n/tmp\n", r.out);
  EXPECT_EQ("err\n", r.err);
  // Nothing of the host's /tmp is visible.
  EXPECT_FALSE(zsim::Exists("/tmp/team"));
}

TEST_F(SimAppliance, NetworkInstallHasNoInitrd) {
  Config().initrd = false;
  Boot();
  EXPECT_FALSE(zsim::Exists("/initrd"));
}

TEST_F(SimAppliance, UsrIsWritableWithoutTouchingTheHost) {
  Boot();
  zsim::WriteFile("/usr/zeto/etc/x.conf", "k=v\n");
  EXPECT_EQ("k=v\n", Slurp("/usr/zeto/etc/x.conf"));
}

TEST_F(SimAppliance, CksumIsTheProjectsTool) {
  Boot();
  zsim::WriteFile("/tmp/a", "123456789");
  zsim::RunResult r = Sim().Run({"/usr/bin/cksum", "-o", "3", "/tmp/a"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  // Expected output is the checksum, the byte count 9 of "123456789" and the path.
  EXPECT_EQ("3421780262 9 /tmp/a\n", r.out);
}

TEST_F(SimAppliance, RunPassesEnvironmentStdinAndTimesOut) {
  Boot();
  zsim::RunOptions opt;
  opt.env["ZX"] = "42";
  opt.stdinData = "line\n";
  // stdinData is fed to the child's standard input, and env adds ZX to its environment.
  zsim::RunResult r = Sim().Run({"/bin/sh", "-c", "read a; echo $a $ZX"}, opt);
  EXPECT_EQ("line 42\n", r.out);
  zsim::RunOptions slow;
  slow.timeoutSeconds = 1;
  // A one-second limit against a 30-second sleep ends the child with SIGKILL and sets timedOut.
  r = Sim().Run({"/bin/sleep", "30"}, slow);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(SIGKILL, r.signal);
  r = Sim().Run({"/no/such/program"});
  // A program that cannot be run reports 127, as a shell does.
  EXPECT_EQ(127, r.exitCode);
}

TEST_F(SimAppliance, WaitsAreShorterOnlyInARunThatAsks) {
  Boot();
  // Measures the wall-clock time of a one-second sleep run with the given options.
  auto seconds = [&](const zsim::RunOptions& opt) {
    const auto start = std::chrono::steady_clock::now();
    zsim::RunResult r = Sim().Run({"/bin/sleep", "1"}, opt);
    EXPECT_EQ(0, r.exitCode) << r.err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  zsim::RunOptions fast;
  // With the divisor set to 20 only in this run, the one-second sleep is expected to finish in
  // under half a second.
  fast.env["ZSIM_SLEEP_DIVISOR"] = "20";
  EXPECT_LT(seconds(fast), 0.5);
  // Default options must still take the full second, so the divisor does not carry over between
  // runs.
  EXPECT_GE(seconds({}), 1.0);
}

// ---- syslog ----

TEST_F(SimAppliance, SyslogIsCapturedInOrderWithPriority) {
  Boot();
  syslog(LOG_ERR, "first %d", 1);
  syslog(LOG_INFO, "second");
  // 300 debug lines check that a burst is captured with nothing lost or reordered.
  for (int i = 0; i < 300; ++i) syslog(LOG_DEBUG, "bulk %d", i);
  // A message logged by a child process is captured too, with its facility and ident.
  zsim::RunResult r = Sim().Run({"/usr/bin/logger", "-p", "user.warning", "-t", "child", "from a child"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::vector<zsim::SyslogLine> lines = Sim().Syslog();
  // 2 direct lines, 300 bulk lines and the child's line: 303.
  ASSERT_EQ(303u, lines.size());
  EXPECT_EQ(LOG_ERR, lines[0].priority);
  EXPECT_EQ("first 1", lines[0].text);
  EXPECT_EQ(LOG_INFO, lines[1].priority);
  EXPECT_EQ("second", lines[1].text);
  for (int i = 0; i < 300; ++i) ASSERT_EQ("bulk " + std::to_string(i), lines[2 + i].text);
  EXPECT_EQ(LOG_WARNING, lines[302].priority);
  EXPECT_EQ(LOG_USER, lines[302].facility);
  EXPECT_EQ("child", lines[302].ident);
  EXPECT_EQ("from a child", lines[302].text);
  // SyslogContains matches a substring of a line's text.
  EXPECT_TRUE(Sim().SyslogContains("a chi"));
  // After clearing, only lines logged later are returned.
  Sim().ClearSyslog();
  syslog(LOG_ERR, "Wait fail");
  EXPECT_EQ(std::vector<std::string>{"Wait fail"}, Sim().SyslogTexts());
}

// ---- install flag ----

TEST_F(SimAppliance, InstallFlagKeepsTheReferenceCount) {
  Boot();
  EXPECT_EQ(0, Sim().InstallFlagCount());
  // Each byte is written through its own open; the count goes +1, +1, -1 and ends at 1.
  for (const char* b : {"1", "1", "0"}) {
    int fd = open("/proc/sys/kernel/zeto_install_flag", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(1, write(fd, b, 1));
    close(fd);
  }
  EXPECT_EQ(1, Sim().InstallFlagCount());
  zsim::RunResult r =
      Sim().Run({"/bin/sh", "-c", "printf 0 > /proc/sys/kernel/zeto_install_flag; printf 0 > /proc/sys/kernel/zeto_install_flag"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // Two more "0" writes from a child take the count from 1 to -1, so it may go below zero; the
  // bytes are kept in write order, "11000".
  EXPECT_EQ(-1, Sim().InstallFlagCount());
  EXPECT_EQ("11000", Sim().InstallFlagBytes());
}

// ---- serial line ----

TEST_F(SimAppliance, SerialLineBytesReachTheSimulator) {
  Boot();
  // O_NOCTTY stops the line from becoming the test's controlling terminal.
  int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << strerror(errno);
  termios tio;
  ASSERT_EQ(0, tcgetattr(fd, &tio));
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  // 8 data bits, no parity, one stop bit and no hardware flow control; CLOCAL ignores modem status
  // lines.
  tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
  // Turns off canonical mode and echo so bytes pass through as they are.
  tio.c_lflag = 0;
  ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &tio));
  ASSERT_EQ(1, write(fd, "q", 1));
  close(fd);
  zsim::RunResult r = Sim().Run({"/bin/sh", "-c", "printf p > /dev/ttyS1"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // Bytes from the test process and from the child build up in order.
  EXPECT_EQ("qp", Sim().SerialBytes());
}

// ---- BIOS device ----

struct CommandRecord {
  // Record handed to the command request; BiosRecords later reports all 128 data bytes, not just
  // length of them.
  std::int64_t command;
  std::int64_t length;
  char data[128];
};

TEST_F(SimAppliance, BiosDeviceAnswersAndRecordsInProcess) {
  Config().biosModel = 2;
  Boot();
  int fd = open("/dev/zetobios", O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  // This request returns the configured model as the ioctl's own return value.
  EXPECT_EQ(2, ioctl(fd, 0xC0044BDAUL, nullptr));
  // Changing the model after Boot takes effect at once, even on an already open descriptor.
  Sim().SetBiosModel(7);
  EXPECT_EQ(7, ioctl(fd, 0xC0044BDAUL, nullptr));
  CommandRecord rec{};
  rec.command = 0x5500;
  rec.length = 3;
  std::memcpy(rec.data, "abc", 3);
  // The command request returns the result set by SetBiosCommandResult; before any is set it gives
  // 0.
  EXPECT_EQ(0, ioctl(fd, 0xC0904B01UL, &rec));
  Sim().SetBiosCommandResult(-1);
  EXPECT_EQ(-1, ioctl(fd, 0xC0904B01UL, &rec));
  errno = 0;
  // An unknown request fails with ENOTTY.
  EXPECT_EQ(-1, ioctl(fd, 0x1234UL, nullptr));
  EXPECT_EQ(ENOTTY, errno);
  close(fd);
  std::vector<zsim::BiosRecord> recs = Sim().BiosRecords();
  // Both command calls are recorded, including the one answered with -1.
  ASSERT_EQ(2u, recs.size());
  EXPECT_EQ(0x5500, recs[0].command);
  EXPECT_EQ(3, recs[0].length);
  EXPECT_EQ("abc", recs[0].data.substr(0, 3));
  EXPECT_EQ(128u, recs[0].data.size());
  // Only the two model queries count; the unknown request does not.
  EXPECT_EQ(2, Sim().BiosModelQueries());
  // /dev/null is the same kind of node but not the BIOS device.
  int null = open("/dev/null", O_RDWR);
  // The same request on /dev/null fails and leaves the query count at 2.
  EXPECT_EQ(-1, ioctl(null, 0xC0044BDAUL, nullptr));
  close(null);
  EXPECT_EQ(2, Sim().BiosModelQueries());
}

TEST_F(SimAppliance, BiosDeviceAnswersProgramsRunInside) {
  Config().biosModel = 2;
  Boot();
  // The probe prints the ioctl result, so "2" shows that a program inside sees the configured
  // model.
  zsim::RunResult q = Sim().Run({kProbe, "bios-query"});
  ASSERT_EQ(0, q.exitCode) << q.err;
  EXPECT_EQ("2\n", q.out);
  zsim::RunResult c = Sim().Run({kProbe, "bios-command", "0x5600"});
  ASSERT_EQ(0, c.exitCode) << c.err;
  EXPECT_EQ("0\n", c.out);
  // A command issued by a child is recorded where the test process can read it.
  ASSERT_EQ(1u, Sim().BiosRecords().size());
  EXPECT_EQ(0x5600, Sim().BiosRecords()[0].command);
  // Without the preload library the device is a plain null device.
  zsim::RunOptions bare;
  bare.preload = false;
  q = Sim().Run({kProbe, "bios-query"}, bare);
  EXPECT_EQ("-1\n", q.out);
}

// ---- progress history ----

void WriteProgress(const std::string& text) {
  // Writes the way the product does: an exclusive lock taken without blocking, so a held lock
  // fails the assertion instead of hanging, and then an overwrite at offset 0.
  int fd = open("/tmp/update.progress", O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  // pwrite at offset 0 does not truncate, so a shorter record leaves the tail of the longer one in
  // place.
  ASSERT_EQ(static_cast<ssize_t>(text.size()), pwrite(fd, text.data(), text.size(), 0));
  flock(fd, LOCK_UN);
  close(fd);
}

TEST_F(SimAppliance, ProgressHistoryKeepsEveryLockedWrite) {
  Boot();
  // The first record creates the file (write-only descriptor).
  zsim::RunResult r = Sim().Run({kProbe, "progress", "P:100:      "});
  ASSERT_EQ(0, r.exitCode) << r.err;
  WriteProgress("C:0:      ");
  // Two identical records are both kept; duplicates are not merged.
  r = Sim().Run({kProbe, "progress", "R:0:      ", "R:0:      "});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Sim().Run({kProbe, "progress-close", "A:-21:      "});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // Each entry is the whole file after a write: "C:0:      " has 10 bytes over the 12-byte "P:100:
  // ", leaving two trailing spaces, which gives "C:0:        ".
  std::vector<std::string> want = {"P:100:      ", "C:0:        ", "R:0:        ", "R:0:        ",
                                   "A:-21:      "};
  EXPECT_EQ(want, Sim().ProgressHistory());
  std::vector<zsim::ProgressRecord> recs = Sim().ProgressRecords();
  ASSERT_EQ(5u, recs.size());
  EXPECT_EQ('A', recs[4].phase);
  // The last record parses to phase 'A' and value -21.
  EXPECT_EQ(-21, recs[4].value);
  // Timestamps follow the order of the writes.
  EXPECT_LE(recs[0].timeNs, recs[4].timeNs);
}

TEST(SimProgress, ParsesRecords) {
  struct Case {
    const char* raw;
    char phase;
    int value;
  } cases[] = {{"A:-21:      ", 'A', -21}, {"P:100:      ", 'P', 100}, {"C:0:        ", 'C', 0},
               {"", 0, 0},                 {"junk", 0, 0},             {"P:x:", 0, 0}};
  for (const auto& c : cases) {
    zsim::ProgressRecord r = zsim::ParseProgress(c.raw);
    EXPECT_EQ(c.phase, r.phase) << c.raw;
    EXPECT_EQ(c.value, r.value) << c.raw;
  }
}

TEST_F(SimAppliance, ProgressSamplesWhileRunning) {
  Boot();
  zsim::RunOptions opt;
  // pollProgress samples the file while the child runs; the shell's 1<> opens it read-write
  // without truncating it, and the 0.3 s pauses give each value time to be seen.
  opt.pollProgress = true;
  zsim::RunResult r = Sim().Run({"/bin/sh", "-c",
                                 "printf 'P:10:      ' 1<> /tmp/update.progress; sleep 0.3;"
                                 "printf 'P:60:      ' 1<> /tmp/update.progress; sleep 0.3"},
                                opt);
  ASSERT_EQ(0, r.exitCode);
  std::vector<std::string> want = {"P:10:      ", "P:60:      "};
  EXPECT_EQ(want, r.progressSamples);
}

// ---- boot partitions ----

TEST_F(SimAppliance, BootPartitionsHoldTheirFiles) {
  // The length is given explicitly so that the embedded NUL byte is kept.
  std::string binary("\0\x01\xff rd", 6);
  Config().boot.files = {{"zImage", "kernel"}, {"rd.gz", binary}, {"sub/x", "y"}};
  Config().factory.files = {{"GRUB_VER", "GRUB_VER=\"1\"\n"}};
  Boot();
  // BootFiles(2) is /dev/zetoboot2 (boot), and BootFiles(1) is the factory partition
  // /dev/zetoboot1.
  zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ((zsim::FileMap{{"zImage", "kernel"}, {"rd.gz", binary}, {"sub/x", "y"}}), boot);
  EXPECT_EQ((zsim::FileMap{{"GRUB_VER", "GRUB_VER=\"1\"\n"}}), Sim().BootFiles(1));

  // While the product has it mounted, the files are read through that mount.
  zsim::MakeDirs("/tmp/bootmnt");
  // A real ext2 mount of the partition, as the product makes it.
  ASSERT_EQ(0, mount("/dev/zetoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr)) << strerror(errno);
  zsim::WriteFile("/tmp/bootmnt/new", "n");
  // While the partition is mounted, BootFiles reads through that mount and sees the new file.
  EXPECT_EQ("n", Sim().BootFiles(2)["new"]);
  std::optional<zsim::MountEntry> m = Sim().MountedAt("/tmp/bootmnt");
  ASSERT_TRUE(m);
  EXPECT_EQ("/dev/zetoboot2", m->device);
  EXPECT_EQ("ext2", m->type);
  // Only the mount made by the test is listed.
  std::vector<zsim::MountEntry> extra = Sim().ExtraMounts();
  ASSERT_EQ(1u, extra.size());
  EXPECT_EQ("/tmp/bootmnt", extra[0].mountPoint);
  ASSERT_EQ(0, umount("/tmp/bootmnt"));
  EXPECT_TRUE(Sim().ExtraMounts().empty());
  // The file stays on the partition after unmounting.
  EXPECT_EQ("n", Sim().BootFiles(2)["new"]);
}

TEST_F(SimAppliance, MissingOrUnformattedBootPartition) {
  Config().factory.present = false;
  // The factory partition is left out and the boot partition gets no file system; the mount then
  // fails, but not with the EBUSY of a held device.
  Config().boot.fsType = "";
  Boot();
  EXPECT_FALSE(zsim::Exists("/dev/zetoboot1"));
  zsim::MakeDirs("/tmp/bootmnt");
  EXPECT_NE(0, mount("/dev/zetoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr));
  EXPECT_NE(EBUSY, errno);
}

TEST_F(SimAppliance, ExclusiveHoldMakesMountsBusy) {
  Boot();
  zsim::MakeDirs("/tmp/bootmnt");
  {
    // While the hold lives, mounting fails with EBUSY; its destructor closes the descriptor at the
    // end of the block.
    zsim::DeviceHold hold = Sim().HoldDeviceExclusive("/dev/zetoboot2");
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(-1, mount("/dev/zetoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr));
    EXPECT_EQ(EBUSY, errno);
  }
  // With the hold released, the same mount succeeds.
  EXPECT_EQ(0, mount("/dev/zetoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr)) << strerror(errno);
  EXPECT_EQ(0, umount("/tmp/bootmnt"));
}

// ---- volumes and mounts ----

TEST_F(SimAppliance, VolumesHaveRealSizesAndMounts) {
  // The fourth field marks the USB share read-only, as the ro options and EROFS below show.
  Config().volumes = {{"/volume1", 64 * MiB, zsim::VolumeKind::Tmpfs, false, ""},
                      {"/volume2", 64 * MiB, zsim::VolumeKind::Ext4, false, ""},
                      {"/volumeUSB1/usbshare1", 32 * MiB, zsim::VolumeKind::Tmpfs, true, ""}};
  Boot();
  struct statfs fs;
  ASSERT_EQ(0, statfs("/volume1", &fs));
  // tmpfs reports exactly its 64 MiB, while ext4 gives up some space to its own metadata, hence
  // the range (40 MiB, 64 MiB].
  EXPECT_EQ(64 * MiB, static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize);
  ASSERT_EQ(0, statfs("/volume2", &fs));
  std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize;
  EXPECT_GT(total, 40 * MiB);
  EXPECT_LE(total, 64 * MiB);

  auto v1 = Sim().MountedAt("/volume1"), v2 = Sim().MountedAt("/volume2"),
       usb = Sim().MountedAt("/volumeUSB1/usbshare1");
  ASSERT_TRUE(v1 && v2 && usb);
  EXPECT_EQ("tmpfs", v1->type);
  EXPECT_EQ("ext4", v2->type);
  EXPECT_EQ("/dev/vg1/volume_2", v2->device);
  // rfind("ro", 0) == 0 means the options string begins with "ro".
  EXPECT_EQ(0u, usb->options.rfind("ro", 0));
  EXPECT_EQ(0u, v1->options.rfind("rw", 0));
  int fd = open("/volumeUSB1/usbshare1/x", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(EROFS, errno);
  // volumetab has one line per volume; the USB share appears as /dev/usb3p1 with loc-usb and
  // cnr-none.
  EXPECT_EQ(
      "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
      "/dev/vg1/volume_2 /volume2 normal none loc-internal cnr-internal\n"
      "/dev/usb3p1 /volumeUSB1/usbshare1 normal none loc-usb cnr-none\n",
      Slurp("/run/zetostorage/volumetab"));
}

TEST_F(SimAppliance, PatchDirectoriesAreCopiedOntoTheVolume) {
  char tmpl[] = "/tmp/zsim-patch.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string host = tmpl;
  std::string sub = host + "/texts/enu";
  // Builds texts/enu/strings and a hda1.tgz with mode 0750 in the host directory.
  ASSERT_EQ(0, system(("mkdir -p " + sub + " && printf 'x' > " + sub + "/strings && printf 'h' > " + host +
                       "/hda1.tgz && chmod 0750 " + host + "/hda1.tgz")
                          .c_str()));
  zsim::PatchSpec patch;
  patch.hostDir = host;
  // Without the updater, no updater file is placed in the patch directory, as checked below.
  patch.withUpdater = false;
  // Files listed in the spec are added next to the copied directory tree.
  patch.files["VERSION"] = {"buildnumber=\"4000\"\n", 0644};
  Config().patches.push_back(patch);
  zsim::PatchSpec other;
  // This patch names its own path; the first one lands in /volume1/upd@te.
  other.path = "/volume1/second";
  other.withUpdater = false;
  other.files["run.sh"] = {"#!/bin/sh\n", 0755};
  Config().patches.push_back(other);
  Boot();
  ASSERT_EQ(0, system(("rm -rf " + host).c_str()));  // the copy is the appliance's own
  EXPECT_EQ("buildnumber=\"4000\"\n", Slurp("/volume1/upd@te/VERSION"));
  EXPECT_EQ("x", Slurp("/volume1/upd@te/texts/enu/strings"));
  struct stat st;
  ASSERT_EQ(0, stat("/volume1/upd@te/hda1.tgz", &st));
  // The copied file keeps its mode.
  EXPECT_EQ(0750u, st.st_mode & 07777);
  EXPECT_FALSE(zsim::Exists("/volume1/upd@te/updater"));
  EXPECT_EQ(0, access("/volume1/second/run.sh", X_OK));
}

TEST_F(SimAppliance, PatchGetsTheBuildsUpdater) {
  // Skipped when the updater has not been built.
  if (access((std::string(ZSIM_TEST_BIN_DIR) + "/updater").c_str(), X_OK) != 0)
    GTEST_SKIP() << "the updater is not built";
  // A default PatchSpec gets the build's updater.
  Config().patches.push_back(zsim::PatchSpec{});
  Boot();
  zsim::RunResult r = Sim().Run({"/volume1/upd@te/updater", "-h"});
  // Anything but 127 shows that the copied updater could be run.
  EXPECT_NE(127, r.exitCode) << r.err;
  EXPECT_EQ(Slurp(zsim::kSimUpdater), Slurp("/volume1/upd@te/updater"));
}

TEST_F(SimAppliance, ExplicitVolumeTable) {
  // An explicit empty volumeTab is written as it is, instead of one generated from the volumes.
  Config().volumeTab = "";
  Boot();
  EXPECT_EQ("", Slurp("/run/zetostorage/volumetab"));
}

// ---- system disk ----

TEST_F(SimAppliance, RaidDeviceHasTheExactSize) {
  Config().md0.present = true;
  // 40 MiB + 1024 is not a whole number of MiB, so BLKGETSIZE64 must report the exact byte count.
  Config().md0.sizeBytes = 40 * MiB + 1024;
  Boot();
  int fd = open("/dev/md0", O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::uint64_t size = 0;
  ASSERT_EQ(0, ioctl(fd, BLKGETSIZE64, &size));
  EXPECT_EQ(40 * MiB + 1024, size);
  close(fd);
}

TEST_F(SimAppliance, DiskHasARealPartitionTable) {
  Config().sda.present = true;
  Config().sda.sizeBytes = 64 * MiB;
  // Partition 1 runs from sector 2048 for 65536 sectors, ending at 2048 + 65536 - 1 = 67583;
  // partition 2 starts right after it, at 67584.
  Config().sda.sfdiskScript = "label: dos\nstart=2048, size=65536, type=83\nstart=67584, size=8192, type=82\n";
  // Partition 1 gets an ext4 file system holding this file.
  Config().sda.partitionFs[1] = {"ext4", {{"etc.defaults/VERSION", "buildnumber=\"3000\"\n"}}};
  Boot();
  zsim::RunResult r = Sim().Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("/dev/sda1")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2048 67583   65536")) << r.out;
  zsim::MakeDirs("/tmpRoot");
  r = Sim().Run({"/bin/mount", "/dev/sda1", "/tmpRoot"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("buildnumber=\"3000\"\n", Slurp("/tmpRoot/etc.defaults/VERSION"));
  EXPECT_EQ("ext4", Sim().MountedAt("/tmpRoot")->type);
  r = Sim().Run({"/bin/umount", "/tmpRoot"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  // Partition 2 has no file system, yet its device node still exists.
  EXPECT_TRUE(zsim::Exists("/dev/sda2"));
}

// ---- kernel control files, IPC ----

TEST_F(SimAppliance, HardwareFilesAsConfigured) {
  Config().hwVersion = "BX840+\n";
  // nullopt leaves the revision file out entirely.
  Config().hwRevision = std::nullopt;
  Boot();
  EXPECT_EQ("BX840+\n", Slurp("/proc/sys/kernel/zeto_hw_version"));
  EXPECT_FALSE(zsim::Exists("/proc/sys/kernel/zeto_hw_revision"));
}

TEST_F(SimAppliance, SemaphoresArePrivateToTheAppliance) {
  Boot();
  // Without IPC_CREAT the key is not found, so no semaphore the host has under it is visible; an
  // exclusive create then succeeds.
  EXPECT_EQ(-1, semget(0x55750220, 1, 0666));
  EXPECT_EQ(ENOENT, errno);
  int id = semget(0x55750220, 1, IPC_CREAT | IPC_EXCL | 0666);
  EXPECT_GE(id, 0);
}

// ---- leaving ----

TEST(SimLifecycle, LeavingRestoresTheProcessAndAllowsAnotherAppliance) {
  struct stat hostRoot;
  ASSERT_EQ(0, stat("/", &hostRoot));
  // Two rounds check that another appliance can be built after the first is gone.
  for (int round = 0; round < 2; ++round) {
    {
      zsim::Appliance sim(ApplianceConfig{});
      // The /.zetosim marker is seen only while an appliance is alive.
      EXPECT_TRUE(zsim::Exists("/.zetosim"));
      syslog(LOG_ERR, "round %d", round);
      EXPECT_EQ(std::vector<std::string>{"round " + std::to_string(round)}, sim.SyslogTexts());
    }
    struct stat now;
    ASSERT_EQ(0, stat("/", &now));
    // The same inode and device as before show the process is back on the host's root.
    EXPECT_EQ(hostRoot.st_ino, now.st_ino);
    EXPECT_EQ(hostRoot.st_dev, now.st_dev);
    EXPECT_FALSE(zsim::Exists("/.zetosim"));
    std::string mounts = Slurp("/proc/self/mounts");
    EXPECT_EQ(std::string::npos, mounts.find("/run/zetosim")) << mounts;
  }
}

// A child builds an appliance, reports its loop devices, helper and
// recorder, and then either leaves normally or dies without cleaning up.
struct Leftovers {
  // Loop number and backing file, read by the parent while the child is still alive.
  std::vector<std::pair<int, std::string>> loops;  // number, backing file
  // -1 means the child reported nothing.
  pid_t helper = -1;
  pid_t recorder = -1;
};

Leftovers RunChild(bool crash, const std::string& recordDir) {
  // up carries the child's report to the parent; go lets the child go on.
  int up[2], go[2];
  EXPECT_EQ(0, pipe(up));
  EXPECT_EQ(0, pipe(go));
  pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(go[1]);
    ApplianceConfig cfg;
    cfg.md0.present = true;
    cfg.volumes.push_back({"/volume2", 32 * MiB, zsim::VolumeKind::Ext4, false, ""});
    if (!recordDir.empty()) {
      cfg.recordDir = recordDir;
      // A record directory switches recording on for boot, md0 and volume2.
      cfg.boot.recorded = cfg.md0.recorded = cfg.volumes.back().recorded = true;
    }
    zsim::Appliance sim(cfg);
    std::string report = std::to_string(sim.HelperPid()) + " " + std::to_string(sim.RecorderPid()) + "\n";
    // Drops the "/dev/loop" prefix, leaving only the number.
    for (auto& [loop, node] : sim.LoopDevices()) report += loop.substr(std::strlen("/dev/loop")) + "\n";
    (void)!write(up[1], report.data(), report.size());
    close(up[1]);
    // Mount a boot partition as the product would, then go.
    zsim::MakeDirs("/tmp/bootmnt");
    // Leaves a mount behind that cleanup must also take down.
    mount("/dev/zetoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr);
    char c;
    (void)!read(go[0], &c, 1);
    // Neither abort nor _exit runs the Appliance destructor, so cleanup cannot rely on it.
    if (crash) abort();
    _exit(0);  // the Appliance is not destroyed either way
  }
  close(up[1]);
  close(go[0]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(up[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(up[0]);
  Leftovers l;
  size_t pos = 0;
  bool first = true;
  while (pos < report.size()) {
    size_t eol = report.find('\n', pos);
    // First line: "helper recorder"; each further line: one loop number.
    std::string line = report.substr(pos, eol - pos);
    pos = eol + 1;
    if (first) {
      l.helper = std::atoi(line.c_str());
      l.recorder = std::atoi(line.substr(line.find(' ') + 1).c_str());
      first = false;
      continue;
    }
    int num = std::atoi(line.c_str());
    // Empty when the backing file cannot be read, which fails the check in the test.
    l.loops.push_back({num, zsim::ReadFile("/sys/block/loop" + line + "/loop/backing_file").value_or("")});
  }
  // Closing the write end makes the child's read return 0, so it goes on.
  close(go[1]);  // the child goes on
  int st;
  waitpid(pid, &st, 0);
  return l;
}

TEST(SimLifecycle, ADyingProcessLeavesNoLoopDeviceMountOrHelper) {
  // As subreaper, this process inherits the orphaned helper and recorder, so waitpid can reap
  // them.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  char tmpl[] = "/tmp/zsim-rec.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string recordDir = tmpl;
  // Every combination of crash and recording.
  for (auto [crash, record] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(record ? "with recording devices" : "without recording devices");
    Leftovers l = RunChild(crash, record ? recordDir : "");
    ASSERT_GT(l.helper, 0);
    // The recording file system's server died with its parent too.
    if (record) {
      ASSERT_GT(l.recorder, 0);
      int st;
      pid_t r = waitpid(l.recorder, &st, 0);
      // The process is either reaped here or already reaped (ECHILD); kill(pid, 0) failing shows
      // it is gone.
      EXPECT_TRUE(r == l.recorder || (r < 0 && errno == ECHILD));
      EXPECT_NE(0, kill(l.recorder, 0));
    } else {
      EXPECT_EQ(-1, l.recorder);
    }
    ASSERT_EQ(4u, l.loops.size());  // zetoboot1, zetoboot2, md0, volume2
    for (auto& [n, backing] : l.loops) ASSERT_FALSE(backing.empty()) << "loop" << n;
    // Loop devices detach shortly after their last user is gone.
    bool clean = false;
    // Polls up to 500 times 20 ms, about 10 s; a loop counts as clean once its backing file is
    // unreadable or differs.
    for (int i = 0; i < 500 && !clean; ++i) {
      clean = true;
      for (auto& [n, backing] : l.loops) {
        auto now = zsim::ReadFile("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
        if (now && *now == backing) clean = false;
      }
      if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(clean) << (crash ? "after a crash" : "after _exit");
    // The helper died with its parent (reaped here as the subreaper).
    int st;
    pid_t r = waitpid(l.helper, &st, 0);
    EXPECT_TRUE(r == l.helper || (r < 0 && errno == ECHILD));
    EXPECT_NE(0, kill(l.helper, 0));
  }
  // Nothing of the appliance is left in the host's mount table.
  const std::string mounts = Slurp("/proc/self/mounts");
  // No boot partition or recorder mount is left on the host.
  EXPECT_EQ(std::string::npos, mounts.find("zetoboot"));
  EXPECT_EQ(std::string::npos, mounts.find("zetosim-rec"));
  EXPECT_EQ(0, system(("rm -rf " + recordDir).c_str()));
}

TEST(SimLifecycle, AppliancesInParallelProcessesAreIsolated) {
  // One go pipe and one done pipe for each child.
  int go[2][2], done[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, pipe(go[i]));
    ASSERT_EQ(0, pipe(done[i]));
    pids[i] = fork();
    if (pids[i] == 0) {
      ApplianceConfig cfg;
      cfg.version["buildnumber"] = std::to_string(1000 + i);
      zsim::Appliance sim(cfg);
      zsim::WriteFile("/tmp/mine", std::to_string(i));
      syslog(LOG_ERR, "appliance %d", i);
      // Both children set the same key, to 5 and 6; each must read back its own value.
      semctl(semget(0x55750220, 1, IPC_CREAT | 0666), 0, SETVAL, 5 + i);
      char c = 'r';
      (void)!write(done[i][1], &c, 1);
      (void)!read(go[i][0], &c, 1);  // both are up now
      // Collects any mismatch; the exit status carries the result.
      int bad = 0;
      bad |= zsim::ReadFile("/tmp/mine") != std::to_string(i);
      bad |= zsim::ReadFile("/etc.defaults/VERSION") != "buildnumber=\"" + std::to_string(1000 + i) + "\"\n";
      bad |= sim.SyslogTexts() != std::vector<std::string>{"appliance " + std::to_string(i)};
      int id = semget(0x55750220, 1, 0666);
      bad |= id < 0;
      bad |= semctl(id, 0, GETVAL) != 5 + i;
      _exit(bad ? 1 : 0);
    }
  }
  char c;
  // Both children must be up before either is released, so both appliances exist at the same time.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(1, read(done[i][0], &c, 1));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(1, write(go[i][1], "g", 1));
  for (int i = 0; i < 2; ++i) {
    int st;
    ASSERT_EQ(pids[i], waitpid(pids[i], &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "appliance " << i;
  }
}

}  // namespace
