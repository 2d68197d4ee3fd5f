// The version gate's decision: the upgrade-path ladder and the build
// comparison in its three modes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "updater/updater_util.h"

namespace {

// nVersion is packed as major*100 + minor%100, the form the ladder compares, so minor 105 on major
// 5 gives 505. product must fit szProductVersion, since strcpy does not check the length.
UPDT_SYS_INFO Sys(int major, int minor, int build, const char* product = "") {
  UPDT_SYS_INFO s = {};
  s.nMajor = major;
  s.nMinor = minor;
  s.nVersion = major * 100 + minor % 100;
  s.nBuildNumber = build;
  std::strcpy(s.szProductVersion, product);
  return s;
}

// Uses the same packing as Sys. The default product 6.0 gives the log line its target text.
UPDT_PATCH_INFO Patch(int major, int minor, int build, const char* product = "6.0") {
  UPDT_PATCH_INFO p = {};
  p.nMajor = major;
  p.nMinor = minor;
  p.nVersion = major * 100 + minor % 100;
  p.nBuildNumber = build;
  std::strcpy(p.szProductVersion, product);
  return p;
}

struct GateCase {
  const char* name;
  int sysMajor, sysMinor, sysBuild;
  int patchMajor, patchBuild;
  int netInstall, onDisk;
  int expected;         // 0, 10, 13, 20
  const char* message;  // ladder sentence for 20, else null
};

// Each row runs as its own test, and the rows sit on the boundaries of the ladder and of the build
// comparison. Going from 5564 to 5565 moves from the fourth ladder row to the last. An equal build
// of 7321 is refused only when neither netInstall nor onDisk is set. The major cases show that
// this check comes before both the ladder and the net-install skip.
const GateCase kGateCases[] = {
    // The ladder (running system, build 7320 or lower): the patch is not looked at.
    {"v2.0", 2, 0, 1000, 6, 7321, 0, 0, 20, "Please upgrade to KVX 2.1 first."},
    {"v4.2", 4, 2, 4000, 6, 7321, 0, 0, 20, "Please upgrade to KVX 4.3 first."},
    {"v4.3 is above 402", 4, 3, 4000, 6, 7321, 0, 0, 20, "Please upgrade to KVX 5.0 first."},
    {"v4.99", 4, 99, 4000, 6, 7321, 0, 0, 20, "Please upgrade to KVX 5.0 first."},
    {"5.2-5564", 5, 2, 5564, 6, 7321, 0, 0, 20, "Please upgrade to KVX 5.2-5565 first."},
    {"5.2-5565", 5, 2, 5565, 6, 7321, 0, 0, 20, "Please upgrade to KVX 6.0-7321 first."},
    {"6.0-7320", 6, 0, 7320, 6, 9999, 0, 0, 20, "Please upgrade to KVX 6.0-7321 first."},
    {"minor 105 counts as 5: 5.05 is above 499", 5, 105, 5000, 6, 7321, 0, 0, 20,
     "Please upgrade to KVX 5.2-5565 first."},
    {"minor 105 on 4: 405", 4, 105, 4000, 6, 7321, 0, 0, 20, "Please upgrade to KVX 5.0 first."},
    // Past the ladder: the build comparison.
    {"7321 -> 7321 running", 6, 0, 7321, 6, 7321, 0, 0, 10, nullptr},
    {"7321 -> 7321 net install", 6, 0, 7321, 6, 7321, 1, 0, 0, nullptr},
    {"7321 -> 7321 on disk", 6, 0, 7321, 6, 7321, 1, 1, 0, nullptr},
    {"7321 -> 7321 on disk only", 6, 0, 7321, 6, 7321, 0, 1, 0, nullptr},
    {"7321 -> 7322 running", 6, 0, 7321, 6, 7322, 0, 0, 0, nullptr},
    {"7322 -> 7321 running", 6, 0, 7322, 6, 7321, 0, 0, 10, nullptr},
    {"7322 -> 7321 net install", 6, 0, 7322, 6, 7321, 1, 0, 10, nullptr},
    {"7322 -> 7321 on disk", 6, 0, 7322, 6, 7321, 1, 1, 10, nullptr},
    {"7320 net install skips the ladder", 6, 0, 7320, 6, 7320, 1, 0, 0, nullptr},
    {"5.2-5565 net install skips the ladder", 5, 2, 5565, 6, 7321, 1, 0, 0, nullptr},
    {"5.2-5565 net install, older patch", 5, 2, 5565, 6, 5564, 1, 0, 10, nullptr},
    // The major check comes first.
    {"system major 1", 1, 9, 9000, 6, 9999, 0, 0, 13, nullptr},
    {"patch major 1", 6, 0, 9000, 1, 9999, 0, 0, 13, nullptr},
    {"system major 1 below the ladder", 1, 0, 100, 6, 9999, 0, 0, 13, nullptr},
    {"patch major 0 in net install", 6, 0, 9000, 0, 9999, 1, 0, 13, nullptr},
    {"major 2 passes the major check", 2, 0, 7321, 2, 7322, 0, 0, 0, nullptr},
};

class GateDecision : public ::testing::TestWithParam<GateCase> {};

// msg starts as null because UPDTVersionDecide writes it only on the ladder path. A msg that is
// still null therefore shows that no ladder sentence was chosen.
TEST_P(GateDecision, ErrorNumberAndLadderMessage) {
  const GateCase& c = GetParam();
  UPDT_SYS_INFO sys = Sys(c.sysMajor, c.sysMinor, c.sysBuild);
  // The patch minor is fixed at 0, since the decision reads only the patch major and build.
  UPDT_PATCH_INFO patch = Patch(c.patchMajor, 0, c.patchBuild);
  const char* msg = nullptr;
  EXPECT_EQ(c.expected, UPDTVersionDecide(&sys, &patch, c.netInstall, c.onDisk, &msg)) << c.name;
  if (c.message != nullptr) {
    // ASSERT stops the test here, so EXPECT_STREQ never receives a null pointer.
    ASSERT_NE(nullptr, msg) << c.name;
    EXPECT_STREQ(c.message, msg) << c.name;
  } else {
    EXPECT_EQ(nullptr, msg) << c.name;
  }
}

// gtest needs each test name to be a distinct identifier. Every non-alphanumeric character becomes
// an underscore and the row index is appended, so v2.0 at index 0 becomes v2_0_0.
INSTANTIATE_TEST_SUITE_P(Table, GateDecision, ::testing::ValuesIn(kGateCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n + "_" + std::to_string(info.index);
                         });

// Packed versions are passed directly. The pairs 200/201 and 402/403 and the builds 5564/5565 sit
// on each side of a row limit. 499 with build 1 shows that the version rows ignore the build.
TEST(GateRelease, ReleaseNamesFollowTheLadder) {
  EXPECT_STREQ("2.1", UPDTUpgradeReleaseFirst(200, 9999));
  EXPECT_STREQ("4.3", UPDTUpgradeReleaseFirst(201, 9999));
  EXPECT_STREQ("4.3", UPDTUpgradeReleaseFirst(402, 9999));
  EXPECT_STREQ("5.0", UPDTUpgradeReleaseFirst(403, 9999));
  EXPECT_STREQ("5.0", UPDTUpgradeReleaseFirst(499, 1));
  EXPECT_STREQ("5.2-5565", UPDTUpgradeReleaseFirst(502, 5564));
  EXPECT_STREQ("6.0-7321", UPDTUpgradeReleaseFirst(502, 5565));
  EXPECT_STREQ("6.0-7321", UPDTUpgradeReleaseFirst(600, 7320));
}

// Sys leaves szProductVersion empty, so the first two calls take the numeric form with nBuildPhase
// in third place. Copying 5.2 in switches the line to product version plus build.
TEST(GateLogLine, ProductVersionOrNumbers) {
  char line[1024];
  UPDT_SYS_INFO sys = Sys(5, 2, 5565);
  UPDT_PATCH_INFO patch = Patch(6, 0, 7321, "6.0");
  UPDTUpgradeLogLineBuild(&sys, &patch, line, sizeof(line));
  EXPECT_STREQ("Upgrade from version 5.2.0.5565 to version 6.0.7321", line);

  sys.nBuildPhase = 3;
  UPDTUpgradeLogLineBuild(&sys, &patch, line, sizeof(line));
  EXPECT_STREQ("Upgrade from version 5.2.3.5565 to version 6.0.7321", line);

  std::strcpy(sys.szProductVersion, "5.2");
  UPDTUpgradeLogLineBuild(&sys, &patch, line, sizeof(line));
  EXPECT_STREQ("Upgrade from version 5.2.5565 to version 6.0.7321", line);
}

// err keeps 77 because the bad-parameter path returns before writing it. UPDTVersionDecide with a
// null record returns -1 before it would touch ladderMsg, so the null pointer there is never
// written through.
TEST(GateArguments, MissingRecordOrErrorPointer) {
  UPDT_SYS_INFO sys = Sys(6, 0, 7321);
  UPDT_PATCH_INFO patch = Patch(6, 0, 7322);
  int err = 77;
  EXPECT_EQ(-1, UPDTVersionCheck(nullptr, &patch, 0, 0, &err));
  EXPECT_EQ(-1, UPDTVersionCheck(&sys, nullptr, 0, 0, &err));
  EXPECT_EQ(-1, UPDTVersionCheck(&sys, &patch, 0, 0, nullptr));
  EXPECT_EQ(77, err);
  EXPECT_EQ(-1, UPDTVersionDecide(nullptr, &patch, 0, 0, nullptr));
}

}  // namespace
