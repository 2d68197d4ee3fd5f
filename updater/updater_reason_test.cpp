/*
 * Tests UPDTServiceReasonReset on a simulated service tree: package services with the reason in
 * their run-time list, in an override only, or not at all; a built-in service; a base file that is
 * not valid; and a package whose run-time path is a directory. On the affected build the reason
 * leaves the package lists and every failure is logged while the others go on. Other build
 * numbers, an unreadable version file or a missing service directory must leave every file as it
 * was.
 */
#include "updater/updater_reason.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/service/servicecfg_test_util.h"

namespace {

using svctest::BasePath;
using svctest::OverridePath;
using svctest::RuntimePath;
using svctest::Text;
using svctest::ValidBase;

// The inode shows whether a file was rewritten rather than left in place; 0 stands for a path that
// cannot be stat'ed.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ServiceReasonReset : public svctest::ServiceSim {
 protected:
  // Package and built-in services with and without the reason; one package
  // whose run-time file cannot be replaced (a directory stands there).
  void Services() {
    // pkg1 has the reason between other entries and a duplicate "a"; pkg2 has only the reason
    // beside another key; pkg3 lacks it.
    const std::string pkg = ValidBase(R"("is_package": "yes")");
    Base("pkg1", pkg);
    Runtime("pkg1", R"({"custom": ["a", "kvx-upgrade", "b", "a"]})");
    Base("pkg2", pkg);
    Runtime("pkg2", R"({"pause": "no", "custom": ["kvx-upgrade"]})");
    Base("pkg3", pkg);
    Runtime("pkg3", R"({"custom": ["other"]})");
    // pkgdir and pkg4 carry the reason only in an override; under pkgdir's run-time path stands a
    // directory with a file in it, so its list cannot be written.
    Base("pkgdir", pkg);
    Override("pkgdir", R"({"custom": ["kvx-upgrade"]})");
    Config().files[RuntimePath("pkgdir") + "/x"] = {"x"};
    Base("pkg4", pkg);
    Override("pkg4", R"({"custom": ["kvx-upgrade", "o"]})");
    // "YES" in upper case is not taken as a package, and "broken" is not built with ValidBase.
    Base("builtin", ValidBase(R"("is_package": "YES")"));
    Runtime("builtin", R"({"custom": ["kvx-upgrade"]})");
    Base("broken", R"({"is_package": "yes", "custom": ["kvx-upgrade"]})");
  }
  // The state when no reset ran: pkg4 still has no run-time file, the other lists still hold the
  // reason and broken's base file is still in place.
  void ExpectUntouched() {
    EXPECT_EQ(R"({"custom":["a","kvx-upgrade","b","a"]})", Text(ReadJson(RuntimePath("pkg1")).get()));
    EXPECT_EQ(R"({"pause":"no","custom":["kvx-upgrade"]})", Text(ReadJson(RuntimePath("pkg2")).get()));
    EXPECT_FALSE(zsim::Exists(RuntimePath("pkg4")));
    EXPECT_EQ(R"({"custom":["kvx-upgrade"]})", Text(ReadJson(RuntimePath("builtin")).get()));
    EXPECT_TRUE(zsim::Exists(BasePath("broken")));
  }
};

TEST_F(ServiceReasonReset, AffectedBuildTakesTheReasonFromPackages) {
  Config().version = {{"buildnumber", "7135"}};
  Services();
  Boot();
  const ino_t pkg3 = InodeOf(RuntimePath("pkg3"));
  UPDTServiceReasonReset();

  // The reason is gone from pkg1 and so is the duplicate "a": ["a","kvx-upgrade","b","a"] becomes
  // ["a","b"].
  EXPECT_EQ(R"({"custom":["a","b"]})", Text(ReadJson(RuntimePath("pkg1")).get()));
  // A list that held only the reason disappears with its key, the other key stays.
  EXPECT_EQ(R"({"pause":"no"})", Text(ReadJson(RuntimePath("pkg2")).get()));
  // The reason came from the override: the run-time list now hides it.
  EXPECT_EQ(R"({"custom":["o"]})", Text(ReadJson(RuntimePath("pkg4")).get()));
  EXPECT_EQ(R"({"custom":["kvx-upgrade","o"]})", Text(ReadJson(OverridePath("pkg4")).get()));
  // Without the reason nothing is written.
  EXPECT_EQ(pkg3, InodeOf(RuntimePath("pkg3")));
  // Not a package: keeps the reason.
  EXPECT_EQ(R"({"custom":["kvx-upgrade"]})", Text(ReadJson(RuntimePath("builtin")).get()));
  // On this run the base file that is not valid is expected under the error directory.
  EXPECT_TRUE(zsim::Exists("/usr/zeto/etc/zetoservice.d/error/broken.cfg"));

  EXPECT_TRUE(Sim().SyslogContains("Start reset reason for v.7135 "));
  // pkgdir's failed write is logged with its error record and the loop goes on to the others.
  EXPECT_TRUE(Sim().SyslogContains("Failed to reset pkgdir [0x2800 servicecfg_root_object_set:"));
  EXPECT_FALSE(Sim().SyslogContains("Failed to get info"));
  EXPECT_FALSE(Sim().SyslogContains("No need to reset"));
}

TEST_F(ServiceReasonReset, UnreadableServiceIsSkippedAndTheOthersReset) {
  Config().version = {{"buildnumber", "7135"}};
  Services();
  // A package base file with mode 0000 cannot be read once DAC override is dropped.
  Config().files[BasePath("locked")] = {ValidBase(R"("is_package": "yes", "custom": ["kvx-upgrade"])"), 0000};
  Boot();
  // Root without its override of the mode bits cannot read "locked".
  ASSERT_EQ(0, svctest::RunWithoutDacOverride([] {
              UPDTServiceReasonReset();
              return 0;
            }));
  EXPECT_EQ(R"({"custom":["a","b"]})", Text(ReadJson(RuntimePath("pkg1")).get()));
  EXPECT_EQ(R"({"pause":"no"})", Text(ReadJson(RuntimePath("pkg2")).get()));
  EXPECT_EQ(R"({"custom":["o"]})", Text(ReadJson(RuntimePath("pkg4")).get()));
  EXPECT_EQ(R"({"custom":["kvx-upgrade"]})", Text(ReadJson(RuntimePath("builtin")).get()));
  // The unreadable service gets no run-time file; the readable ones are reset as in the first
  // test.
  EXPECT_FALSE(zsim::Exists(RuntimePath("locked")));
  EXPECT_TRUE(Sim().SyslogContains("Start reset reason for v.7135 "));
}

// Runs the same check for each build number given to the instantiation below.
class ServiceReasonResetOtherBuild : public ServiceReasonReset, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServiceReasonResetOtherBuild, TouchesNothing) {
  Config().version = {{"buildnumber", GetParam()}};
  Services();
  Boot();
  UPDTServiceReasonReset();
  ExpectUntouched();
  EXPECT_TRUE(Sim().SyslogContains(std::string("No need to reset reason for v.") + GetParam() + " "));
  EXPECT_FALSE(Sim().SyslogContains("Start reset reason"));
}

// One digit different, one digit more, a prefix, and empty: none is an exact match with the
// affected build.
INSTANTIATE_TEST_SUITE_P(Builds, ServiceReasonResetOtherBuild, ::testing::Values("7136", "71350", "713", ""));

// Without the version file the reset stops before touching any service.
TEST_F(ServiceReasonReset, UnreadableBuildNumberStops) {
  Services();
  Config().absent = {"/etc.defaults/VERSION"};
  Boot();
  UPDTServiceReasonReset();
  ExpectUntouched();
  EXPECT_TRUE(Sim().SyslogContains("Failed to get build number [0x0900 file_get_key_value:"));
}

// No service files at all: the build check passes, so "Start" is logged before enumeration fails.
TEST_F(ServiceReasonReset, NoServiceDirectoryStops) {
  Config().version = {{"buildnumber", "7135"}};
  Boot();
  UPDTServiceReasonReset();
  EXPECT_TRUE(Sim().SyslogContains("Start reset reason for v.7135 "));
  EXPECT_TRUE(Sim().SyslogContains("Failed to enum service [0x0900 file_enum_dir:"));
}

}  // namespace
