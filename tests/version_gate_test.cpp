// The version readers and the version gate on the simulated appliance: the
// running system's records, the user message file and the update log.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "sim/sim.h"
#include "tests/patch_fixture.h"
#include "updater/updater_settings.h"
#include "updater/updater_util.h"

namespace {

using zfix::PatchAt;

// Each test gets the settings reset and a running system of version 5.2, build 5565, before it
// calls Boot() itself, so a test can change Config() first.
class VersionGate : public zsim::ApplianceTest {
 protected:
  void SetUp() override {
    // Resets the updater settings before each test, so a value left by an earlier test in this
    // process cannot change a gate decision.
    UPDTSettingsReset();
    Config().defaultsInfo = {{"unique", "zeto_x86_bx1019p"}};
    // ReadSystem folds major and minor into one number: major 5 and minor 2 give nVersion 502. The
    // build and phase come out as the dotted 5.2.0.5565 in the upgrade line.
    Config().version = {{"majorversion", "5"},
                        {"minorversion", "2"},
                        {"buildphase", "0"},
                        {"buildnumber", "5565"}};
  }

  // Reads the running system's record from "/".
  UPDT_SYS_INFO ReadSystem() {
    // Zero-filled so any field the reader does not set stays empty. With no productversion key,
    // szProductVersion stays "", as NetInstallAllowsAndLogsTheUpgradeLine checks.
    UPDT_SYS_INFO sys = {};
    int err = 0;
    EXPECT_EQ(0, UPDTSysInfoGet("/", &sys, &err));
    EXPECT_EQ(0, err);
    return sys;
  }

  // A 6.0 patch record: major 6 and minor 0 give nVersion 600. snprintf cuts the product text to
  // the buffer and always ends it with a terminator.
  static UPDT_PATCH_INFO Patch(int build, const char* product) {
    UPDT_PATCH_INFO p = {};
    p.nMajor = 6;
    p.nVersion = 600;
    p.nBuildNumber = build;
    std::snprintf(p.szProductVersion, sizeof(p.szProductVersion), "%s", product);
    return p;
  }
};

// A running system (third argument 0) at 502 cannot take the 600 patch directly. The gate returns
// -1 with err 20 and writes the next step into extramsg as a quoted value, without logging an
// upgrade line.
TEST_F(VersionGate, LadderRefusalWritesQuotedUserMessage) {
  Boot();
  UPDT_SYS_INFO sys = ReadSystem();
  EXPECT_EQ(502, sys.nVersion);
  EXPECT_STREQ("KVX", sys.szOsName);  // zetoinfo.conf without os_name
  UPDT_PATCH_INFO patch = Patch(7321, "6.0");
  int err = 0;
  EXPECT_EQ(-1, UPDTVersionCheck(&sys, &patch, 0, 0, &err));
  EXPECT_EQ(20, err);
  EXPECT_EQ("extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n",
            zsim::ReadFile("/tmp/update.message").value_or("<none>"));
  EXPECT_TRUE(Sim().SyslogContains("orgKVXVersion=502"));
  // Nothing went to the update log.
  EXPECT_EQ(std::string::npos,
            zsim::ReadFile("/var/log/zetoupdate.log").value_or("").find("Upgrade from version"));
}

// Build 5564 changes the step asked for to 5.2-5565, so the ladder depends on the running build.
// The file is rewritten key by key: other stays, and extramsg is replaced where it stood.
TEST_F(VersionGate, LadderKeepsOtherKeysOfTheMessageFile) {
  Config().version["buildnumber"] = "5564";
  Config().files["/tmp/update.message"] = {"other=\"kept\"\nextramsg=\"old\"\n"};
  Boot();
  UPDT_SYS_INFO sys = ReadSystem();
  UPDT_PATCH_INFO patch = Patch(7321, "6.0");
  int err = 0;
  EXPECT_EQ(-1, UPDTVersionCheck(&sys, &patch, 0, 0, &err));
  EXPECT_EQ(20, err);
  EXPECT_EQ("other=\"kept\"\nextramsg=\"Please upgrade to KVX 5.2-5565 first.\"\n",
            zsim::ReadFile("/tmp/update.message").value_or("<none>"));
}

// Version 4.3 is refused too. Because the message path is a directory that holds a file, the write
// fails: the failure is only logged, and the result is still -1 with err 20.
TEST_F(VersionGate, UnwritableMessageFileStillRefusesWithTwenty) {
  Config().version.insert_or_assign("majorversion", "4");
  Config().version.insert_or_assign("minorversion", "3");
  Boot();
  zsim::MakeDirs("/tmp/update.message/kept");  // a directory with files: the writer fails
  UPDT_SYS_INFO sys = ReadSystem();
  UPDT_PATCH_INFO patch = Patch(7321, "6.0");
  int err = 0;
  EXPECT_EQ(-1, UPDTVersionCheck(&sys, &patch, 0, 0, &err));
  EXPECT_EQ(20, err);
  EXPECT_TRUE(Sim().SyslogContains("Failed to VLIBCFileSetKeyValue[0x"));
}

// With the third argument 1, the same 502 to 600 step is allowed. The update log gets the line
// from major.minor.phase.build to the patch's product-build, and no message file is written.
TEST_F(VersionGate, NetInstallAllowsAndLogsTheUpgradeLine) {
  Boot();
  UPDT_SYS_INFO sys = ReadSystem();
  EXPECT_STREQ("", sys.szProductVersion);
  UPDT_PATCH_INFO patch = Patch(7321, "6.0");
  int err = 0;
  ASSERT_EQ(0, UPDTVersionCheck(&sys, &patch, 1, 0, &err));
  const std::string log = zsim::ReadFile("/var/log/zetoupdate.log").value_or("");
  EXPECT_NE(std::string::npos, log.find("\tUpgrade from version 5.2.0.5565 to version 6.0.7321\n")) << log;
  EXPECT_TRUE(Sim().SyslogContains("orgBuildNumber = 5565, newBuildNumber=7321"));
  EXPECT_FALSE(zsim::Exists("/tmp/update.message"));
}

// When the system and the patch are at the same build, the first call refuses with err 10 and logs
// nothing. The same records pass when the fourth argument is 1.
TEST_F(VersionGate, EqualBuildRefusedOnRunningSystemOnly) {
  Config().version = {{"majorversion", "6"},
                      {"minorversion", "0"},
                      {"buildphase", "0"},
                      {"productversion", "6.0"},
                      {"buildnumber", "7321"}};
  Boot();
  UPDT_SYS_INFO sys = ReadSystem();
  UPDT_PATCH_INFO patch = Patch(7321, "6.0");
  int err = 0;
  EXPECT_EQ(-1, UPDTVersionCheck(&sys, &patch, 0, 0, &err));
  EXPECT_EQ(10, err);
  EXPECT_EQ(std::string::npos,
            zsim::ReadFile("/var/log/zetoupdate.log").value_or("").find("Upgrade from version"));
  // Cleared so the next check sees only what the second call leaves in err.
  err = 0;
  EXPECT_EQ(0, UPDTVersionCheck(&sys, &patch, 0, 1, &err));
  EXPECT_EQ(0, err);
  EXPECT_NE(std::string::npos, zsim::ReadFile("/var/log/zetoupdate.log")
                                   .value_or("")
                                   .find("\tUpgrade from version 6.0.7321 to version 6.0.7321\n"));
}

// Without the VERSION file the reader fails with err 6. The logged path joins the root "/" with
// "/etc.defaults/VERSION", which is why it shows a double slash.
TEST_F(VersionGate, MissingSystemVersionFileGivesSix) {
  Config().absent.push_back("/etc.defaults/VERSION");
  Boot();
  UPDT_SYS_INFO sys = {};
  int err = 0;
  EXPECT_EQ(-1, UPDTSysInfoGet("/", &sys, &err));
  EXPECT_EQ(6, err);
  EXPECT_TRUE(Sim().SyslogContains("fail to read major version in //etc.defaults/VERSION"));
}

// A VERSION file with empty content in the patch directory gives err 7, and the log names the
// file's full path.
TEST_F(VersionGate, PatchFileProblemsAreLoggedWithThePath) {
  Config().patches.push_back(PatchAt("/patch", {{"VERSION", {""}}}));
  Boot();
  UPDT_PATCH_INFO patch = {};
  int err = 0;
  EXPECT_EQ(-1, UPDTPatchInfoGet("/patch", &patch, &err));
  EXPECT_EQ(7, err);
  EXPECT_TRUE(Sim().SyslogContains("the file [/patch/VERSION]"));
}

}  // namespace
