// The boot lock and the partition mounts on the simulated appliance: the
// real semaphore, the install-flag count and real ext2 partitions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "boot/boot_lock.h"
#include "boot/disk/disk_sys_device_path_get.h"
#include "boot_scenario_util.h"
#include "sim/sim.h"

namespace {

using boottest::SemValue;

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

class BootLock : public boottest::BootScenario {};

TEST_F(BootLock, FirstUseCreatesTheSemaphoreAndCountsTheHolder) {
  Config().boot.files["zImage"] = "kernel";
  Boot();
  ASSERT_EQ(-1, SemValue());  // nothing since "boot"
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(0, SemValue());
  EXPECT_EQ(1, Sim().InstallFlagCount());
  auto m = Sim().MountedAt(ZETO_BOOT_MNT);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ("ext2", m->type);
  EXPECT_EQ("kernel", *zsim::ReadFile("/tmp/bootmnt/zImage"));
  EXPECT_EQ(0, ZETOBootUnmount());
  EXPECT_EQ("10", Sim().InstallFlagBytes());
  ExpectBootLockFree();
  EXPECT_TRUE(Sim().ExtraMounts().empty());

  // The factory partition goes through the same lock and mount point.
  ASSERT_EQ(0, ZETOFactoryMount());
  EXPECT_EQ(1, Sim().InstallFlagCount());
  EXPECT_EQ(0, ZETOFactoryUnmount());
  ExpectBootLockFree();
}

TEST_F(BootLock, SecondProcessWaitsUntilTheFirstUnmounts) {
  Boot();
  int go[2], report[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(report));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    const int rc = ZETOBootMount();
    const int64_t acquired = NowNs();
    const int count = Sim().InstallFlagCount();
    int64_t msg[3] = {rc, acquired, count};
    if (write(report[1], msg, sizeof msg) != (ssize_t)sizeof msg) _exit(3);
    if (rc == 0) ZETOBootUnmount();
    _exit(0);
  }
  ASSERT_EQ(0, ZETOBootMount());
  ASSERT_EQ(1, write(go[1], "g", 1));
  usleep(800 * 1000);
  int status = 0;
  EXPECT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the second holder did not wait";
  const int64_t released = NowNs();
  ZETOBootUnmount();
  int64_t msg[3] = {-9, 0, 0};
  ASSERT_EQ((ssize_t)sizeof msg, read(report[0], msg, sizeof msg));
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0, msg[0]);
  EXPECT_GE(msg[1], released);
  EXPECT_EQ(1, msg[2]);  // only the second holder counted then
  EXPECT_EQ("1010", Sim().InstallFlagBytes());
  ExpectBootLockFree();
  for (int fd : {go[0], go[1], report[0], report[1]}) close(fd);
}

TEST_F(BootLock, BusyDeviceFailsSilentlyAndGivesEverythingBack) {
  Boot();
  ASSERT_EQ(0, ZETOBootMount());  // the set exists from here on
  ZETOBootUnmount();
  {
    zsim::DeviceHold hold = Sim().HoldDeviceExclusive(ZETO_BOOT_DEV);
    ASSERT_TRUE(hold.held());
    Sim().ClearSyslog();
    EXPECT_EQ(-1, ZETOBootMount());
    for (const std::string& t : Sim().SyslogTexts()) EXPECT_EQ(std::string::npos, t.find("mount")) << t;
    EXPECT_EQ("1010", Sim().InstallFlagBytes());
    ExpectBootLockFree();
    // The failed mount left nothing to release: the unmount changes nothing.
    EXPECT_EQ(0, ZETOBootUnmount());
    EXPECT_EQ("1010", Sim().InstallFlagBytes());
    EXPECT_EQ(1, SemValue());
  }
  ASSERT_EQ(0, ZETOBootMount());
  ZETOBootUnmount();
  ExpectBootLockFree();
}

TEST_F(BootLock, UnformattedPartitionFailsWithAMessage) {
  Config().factory.fsType = "";
  Boot();
  Sim().ClearSyslog();
  EXPECT_EQ(-1, ZETOFactoryMount());
  EXPECT_TRUE(Sim().SyslogContains("boot/boot_lock("));
  EXPECT_TRUE(Sim().SyslogContains("failed to mount boot device /dev/zetoboot1 /tmp/bootmnt (errno:"));
  ExpectBootLockFree();
  EXPECT_EQ("10", Sim().InstallFlagBytes());
}

TEST_F(BootLock, ReleaseWithoutAHoldChangesNothing) {
  Boot();
  ASSERT_EQ(0, ZETOBootMount());
  ZETOBootUnmount();
  EXPECT_EQ(0, ZETOFactoryUnmount());
  EXPECT_EQ(0, ZETOBootUnmount());
  EXPECT_EQ(1, SemValue());
  EXPECT_EQ("10", Sim().InstallFlagBytes());
}

// A hold made without mounting mounts on demand, and each mount it made is
// undone exactly once: by Release() or when it goes out of scope.
TEST_F(BootLock, DeferredHoldUndoesEachMountOnce) {
  Boot();
  {
    ZETOBootPartHold hold(ZETO_BOOT_DEV, std::defer_lock);
    EXPECT_FALSE(hold.ok());
    EXPECT_EQ(0, hold.Release());  // nothing held: nothing given back
    EXPECT_EQ(-1, SemValue());
    ASSERT_EQ(0, hold.Mount());
    EXPECT_EQ(0, hold.Mount());  // already held: no second mount
    EXPECT_EQ(1, Sim().InstallFlagCount());
    EXPECT_TRUE(Sim().MountedAt(ZETO_BOOT_MNT).has_value());
    EXPECT_EQ(0, hold.Release());
    ExpectBootLockFree();
    EXPECT_EQ(0, hold.Release());
    EXPECT_EQ(1, SemValue());
    ASSERT_EQ(0, hold.Mount());  // mounted again, left to the end of scope
    EXPECT_EQ(0, SemValue());
  }
  ExpectBootLockFree();
  EXPECT_EQ("1010", Sim().InstallFlagBytes());  // two mounts, each counted up and down once
}

TEST_F(BootLock, SecondHoldInOneProcessIsRefusedInsteadOfWaitingForEver) {
  Boot();
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(-1, ZETOFactoryMount());
  EXPECT_EQ(1, Sim().InstallFlagCount());
  ZETOBootUnmount();
  ExpectBootLockFree();
}

// When the install flag cannot be written the wait fails, the semaphore is
// given back and the mount goes ahead unlocked; the unmount must then not
// release what was never taken (the semaphore would rise to 2 and admit two
// holders).
TEST_F(BootLock, FailedWaitIsNotReleasedLater) {
  Boot();
  const std::string flag = ZETO_INSTALL_FLAG;
  const std::string aside = flag + ".aside";
  ASSERT_EQ(0, rename(flag.c_str(), aside.c_str())) << "cannot move the install flag";
  ASSERT_EQ(0, mkdir(flag.c_str(), 0755));
  Sim().ClearSyslog();
  EXPECT_EQ(0, ZETOBootMount());
  EXPECT_TRUE(Sim().SyslogContains("boot/boot_lock("));
  EXPECT_TRUE(Sim().SyslogContains("failed to open /proc/sys/kernel/zeto_install_flag"));
  EXPECT_EQ(1, SemValue());
  EXPECT_TRUE(Sim().MountedAt(ZETO_BOOT_MNT).has_value());
  ZETOBootUnmount();
  EXPECT_EQ(1, SemValue());
  EXPECT_FALSE(Sim().SyslogContains("failed to dec refcnt"));
  ASSERT_EQ(0, rmdir(flag.c_str()));
  ASSERT_EQ(0, rename(aside.c_str(), flag.c_str()));
  EXPECT_EQ("", Sim().InstallFlagBytes());
  ExpectBootLockFree();
}

// A holder that dies with a partition mounted: the semaphore's undo frees
// the lock, the kernel keeps the mount and the count. The next holder takes
// the leftover away and mounts; the count stays as the dead holder left it.
struct DeadHolderCase {
  const char* name;
  int (*mount)();
};
class DeadHolder : public BootLock, public ::testing::WithParamInterface<DeadHolderCase> {};

TEST_P(DeadHolder, NextHolderRemovesTheLeftoverMount) {
  Boot();
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(GetParam().mount() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_EQ(0, WEXITSTATUS(status));
  ASSERT_TRUE(Sim().MountedAt(ZETO_BOOT_MNT).has_value());
  EXPECT_EQ(1, SemValue());
  EXPECT_EQ(1, Sim().InstallFlagCount());

  Sim().ClearSyslog();
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_TRUE(Sim().SyslogContains("removed a stale mount at /tmp/bootmnt left by an earlier holder"));
  auto m = Sim().MountedAt(ZETO_BOOT_MNT);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(ZETO_BOOT_DEV, m->device);
  EXPECT_EQ(2, Sim().InstallFlagCount());
  ZETOBootUnmount();
  EXPECT_FALSE(Sim().MountedAt(ZETO_BOOT_MNT).has_value());
  EXPECT_EQ(1, SemValue());
  EXPECT_EQ(1, Sim().InstallFlagCount());
}

INSTANTIATE_TEST_SUITE_P(BootLock, DeadHolder,
                         ::testing::Values(DeadHolderCase{"BootPartition", ZETOBootMount},
                                           DeadHolderCase{"FactoryPartition", ZETOFactoryMount}),
                         [](const ::testing::TestParamInfo<DeadHolderCase>& i) { return std::string(i.param.name); });

// Without the lock (the wait failed) a mount at the mount point may belong
// to a live holder: it is left alone and the busy mount fails as before.
TEST_F(BootLock, LeftoverMountIsKeptWhenTheWaitFailed) {
  Boot();
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ZETOBootMount() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_EQ(0, WEXITSTATUS(status));
  const std::string flag = ZETO_INSTALL_FLAG;
  const std::string aside = flag + ".aside";
  ASSERT_EQ(0, rename(flag.c_str(), aside.c_str()));
  ASSERT_EQ(0, mkdir(flag.c_str(), 0755));
  Sim().ClearSyslog();
  EXPECT_EQ(-1, ZETOBootMount());
  EXPECT_FALSE(Sim().SyslogContains("stale mount"));
  EXPECT_TRUE(Sim().MountedAt(ZETO_BOOT_MNT).has_value());
  ASSERT_EQ(0, rmdir(flag.c_str()));
  ASSERT_EQ(0, rename(aside.c_str(), flag.c_str()));
  umount(ZETO_BOOT_MNT);
}

TEST_F(BootLock, FileRemove) {
  Config().boot.files["i211Tools.tgz"] = "old tools";
  Config().boot.files["zImage"] = "kernel";
  Config().boot.files["x; rm -f zImage"] = "hostile";
  Boot();
  Sim().ClearSyslog();
  EXPECT_EQ(0, UPDTBootFileRemove("i211Tools.tgz"));
  EXPECT_EQ(0, UPDTBootFileRemove("realtek-r8168-pg-tools.txz"));
  // A hostile name is one argument of rm, never a second command.
  EXPECT_EQ(0, UPDTBootFileRemove("x; rm -f zImage"));
  zsim::FileMap files = Sim().BootFiles(2);
  EXPECT_EQ(0u, files.count("i211Tools.tgz"));
  EXPECT_EQ(0u, files.count("x; rm -f zImage"));
  EXPECT_EQ(1u, files.count("zImage"));
  EXPECT_FALSE(Sim().SyslogContains("Failed to remove"));
  ExpectBootLockFree();

  zsim::DeviceHold hold = Sim().HoldDeviceExclusive(ZETO_BOOT_DEV);
  EXPECT_EQ(-1, UPDTBootFileRemove("zImage"));
  EXPECT_TRUE(Sim().SyslogContains("Failed to mount boot partition"));
  hold.Release();
  ExpectBootLockFree();
}

TEST_F(BootLock, SystemDevicePathWithoutRaid) {
  Boot();
  char buf[32];
  ASSERT_EQ(0, VLIBCDiskSysDevicePathGet(buf, sizeof buf));
  EXPECT_STREQ("/dev/sda1", buf);
  char small[6] = "xxxxx";
  ASSERT_EQ(0, VLIBCDiskSysDevicePathGet(small, sizeof small));
  EXPECT_STREQ("/dev/", small);
  char untouched[4] = "abc";
  EXPECT_EQ(-1, VLIBCDiskSysDevicePathGet(untouched, 0));
  EXPECT_STREQ("abc", untouched);
  EXPECT_EQ(-1, VLIBCDiskSysDevicePathGet(nullptr, 32));
}

TEST_F(BootLock, RootMountOfRaidDevice) {
  Config().defaultsInfo["supportraid"] = "YES";
  Config().md0.present = true;
  Config().md0.fs = zsim::FsSpec{.type = "ext2", .files = {{"etc.defaults/VERSION", "x=1\n"}}};
  Boot();
  char dev[32];
  ASSERT_EQ(0, VLIBCDiskSysDevicePathGet(dev, sizeof dev));
  ASSERT_STREQ("/dev/md0", dev);
  ASSERT_EQ(0, UPDTRootMount(dev));
  EXPECT_EQ("x=1\n", *zsim::ReadFile("/tmpRoot/etc.defaults/VERSION"));
  Sim().ClearSyslog();
  EXPECT_EQ(0, UPDTRootMount(dev));  // already there: no second mount
  EXPECT_TRUE(Sim().SyslogContains("already mounted. dev=/dev/md0, path=/tmpRoot"));
  int mounts = 0;
  for (const auto& m : Sim().Mounts()) mounts += m.mountPoint == ZETO_ROOT_MNT;
  EXPECT_EQ(1, mounts);
  EXPECT_NE(0, UPDTRootMount("/dev/sda1"));  // another device: the mount is tried (and fails)
  EXPECT_TRUE(Sim().SyslogContains("mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"));
  ASSERT_EQ(0, umount(ZETO_ROOT_MNT));
}

}  // namespace
