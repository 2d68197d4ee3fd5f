// Shell command runner and unmount helper.
#include <gtest/gtest.h>

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lib/core/test_scratch.h"
#include "updater/updater_exec.h"
#include "sim/sim.h"
#include "updater/updater_settings.h"

namespace {

TEST(UPDTExecute, StatusesOfCommandLines) {
  TestScratchDir dir;
  const std::string touched = dir / "ran";
  struct Case {
    const char* cmd;
    int ret;
  } cases[] = {
      {"exit 0", 0},
      {"true", 0},
      {"exit 3", -1},
      {"exit 255", -1},
      {"/no/such/program 2>/dev/null", -1},  // status 127 from the shell
      {"kill -9 $$", -1},                    // ended by a signal: a failure
      {"kill -TERM $$", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ret, UPDTExecute(c.cmd)) << c.cmd;
  EXPECT_EQ(-1, UPDTExecute(nullptr));
  // The line really runs through the shell.
  EXPECT_EQ(0, UPDTExecute(("echo x > " + touched + " && test -s " + touched).c_str()));
  EXPECT_EQ("x\n", TestScratchDir::Read(touched));
}

TEST(UPDTShellRun, ReportsAShellThatCannotStartApartFromTheScriptsStatus) {
  EXPECT_EQ(0, UPDTShellRun("exit 0"));
  const int st = UPDTShellRun("exit 7");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(7, WEXITSTATUS(st));
  EXPECT_EQ(127, WEXITSTATUS(UPDTShellRun("/no/such/program")));  // the script's matter
}

TEST(UPDTUmount, CommandLineByModeWithQuotedPath) {
  struct Case {
    const char* path;
    bool netInstall;
    const char* line;
  } cases[] = {
      {"/tmpRoot", true, "/bin/umount -f /tmpRoot"},
      {"/tmpRoot", false, "/bin/umount -R /tmpRoot"},
      {"/volume1/@tmp:x,y+z=1", false, "/bin/umount -R /volume1/@tmp:x,y+z=1"},
      {"/tmp/a b;reboot", false, "/bin/umount -R '/tmp/a b;reboot'"},
      {"/tmp/it's", true, "/bin/umount -f '/tmp/it'\\''s'"},
      {"$(reboot)", true, "/bin/umount -f '$(reboot)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, UPDTUmountCmdBuild(c.path, c.netInstall)) << c.path;
}

TEST(UPDTUmount, NothingMountedOrNoPath) {
  UPDTSettingsReset();
  TestScratchDir dir;
  // Not a mount point: umount says so with a non-zero status.
  EXPECT_GT(UPDTUmount(dir.path().c_str()), 0);
  EXPECT_EQ(-1, UPDTUmount(nullptr));
  // A line that would not fit in 1023 bytes is not cut (that would name
  // another path) but refused.
  const std::string longPath = dir.path() + "/" + std::string(1100, 'x');
  EXPECT_EQ(-1, UPDTUmount(longPath.c_str()));
  // A hostile name is one argument, never a second command.
  const std::string marker = dir / "injected";
  const std::string hostile = dir.path() + "/x; touch " + marker;
  EXPECT_GT(UPDTUmount(hostile.c_str()), 0);
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st));
}

class UPDTExecOnAppliance : public zsim::ApplianceTest {
 protected:
  void TearDown() override {
    umount2("/tmpRoot/sub", MNT_DETACH);
    umount2("/tmpRoot", MNT_DETACH);
    zsim::ApplianceTest::TearDown();
  }
  static void MountTmpRoot(bool nested) {
    zsim::MakeDirs("/tmpRoot");
    ASSERT_EQ(0, mount("tmproot", "/tmpRoot", "tmpfs", 0, "size=1m"));
    if (nested) {
      zsim::MakeDirs("/tmpRoot/sub");
      ASSERT_EQ(0, mount("tmpsub", "/tmpRoot/sub", "tmpfs", 0, "size=1m"));
    }
  }
};

TEST_F(UPDTExecOnAppliance, FailuresAreLoggedWithTheLine) {
  Boot();
  EXPECT_EQ(0, UPDTExecute("exit 0"));
  EXPECT_EQ(-1, UPDTExecute("exit 3"));
  EXPECT_EQ(-1, UPDTExecute("kill -9 $$"));
  bool exit3 = false, killed = false;
  for (const auto& line : Sim().SyslogTexts()) {
    if (line.rfind("UPDTExecute(", 0) != 0) continue;
    exit3 |= line.find("): failed to execute cmd=[exit 3], ret = 3") != std::string::npos;
    killed |= line.find("): failed to execute cmd=[kill -9 $$], ret = 9") != std::string::npos;
    EXPECT_EQ(std::string::npos, line.find("exit 0")) << line;
  }
  EXPECT_TRUE(exit3);
  EXPECT_TRUE(killed);
}

TEST_F(UPDTExecOnAppliance, UmountStyleFollowsTheRunMode) {
  Boot();
  UPDTSettingsReset();
  // Running system: recursive, so a mount below goes too.
  g_updtSettings.blNetInstall = false;
  MountTmpRoot(true);
  EXPECT_EQ(0, UPDTUmount("/tmpRoot"));
  EXPECT_FALSE(Sim().MountedAt("/tmpRoot").has_value());
  EXPECT_FALSE(Sim().MountedAt("/tmpRoot/sub").has_value());

  // Network install: forced, not recursive; a busy mount stays.
  g_updtSettings.blNetInstall = true;
  MountTmpRoot(true);
  EXPECT_NE(0, UPDTUmount("/tmpRoot"));
  EXPECT_TRUE(Sim().MountedAt("/tmpRoot").has_value());
  umount2("/tmpRoot/sub", 0);
  EXPECT_EQ(0, UPDTUmount("/tmpRoot"));
  EXPECT_FALSE(Sim().MountedAt("/tmpRoot").has_value());

  // Nothing mounted there: a non-zero answer.
  EXPECT_GT(UPDTUmount("/tmpRoot"), 0);
  UPDTSettingsReset();
}

}  // namespace
