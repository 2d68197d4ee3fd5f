// The fixture of the normal-run scenarios: the standard appliance with a
// patch, the run, and the state every run must leave behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace updtest {

class UpdateScenario : public zsim::ApplianceTest {
 protected:
  // Adjust base_ before, or Config() after, SetUp.
  void SetUp() override { old_ = zfix::ApplyBase(Config(), base_); }

  // Applies base_ again after a change.
  void Rebase() { old_ = zfix::ApplyBase(Config(), base_); }

  zfix::Patch& MakePatch(const zfix::PatchOptions& o = {}) {
    patch_ = zfix::AddPatch(Config(), o);
    return patch_;
  }

  zsim::RunResult Update(const std::vector<std::string>& args = {}, zsim::RunOptions options = {}) {
    zsim::RunResult r = zfix::RunUpdater(Sim(), args, patch_.dir, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.signal) << r.err;
    return r;
  }

  // What every run leaves: nothing mounted at the two mount points, the
  // boot lock free, the install-flag count back to 0.
  void ExpectReleased() {
    EXPECT_FALSE(Sim().MountedAt("/tmp/bootmnt").has_value()) << "/tmp/bootmnt left mounted";
    EXPECT_FALSE(Sim().MountedAt("/tmpRoot").has_value()) << "/tmpRoot left mounted";
    const int sem = zfix::BootSemValue();
    EXPECT_TRUE(sem == 1 || sem == -1) << "boot semaphore value " << sem;
    EXPECT_EQ(0, Sim().InstallFlagCount()) << Sim().InstallFlagBytes();
  }

  void ExpectBoot(zfix::BootSet want) {
    std::string why;
    zfix::BootSet got = zfix::ClassifyBoot(Sim(), old_, patch_, &why);
    EXPECT_EQ(zfix::BootSetName(want), std::string(zfix::BootSetName(got))) << why;
  }

  // The failure epilogue's traces of exit code `code` in phase `letter`.
  void ExpectFailure(const zsim::RunResult& r, int code, char letter) {
    EXPECT_EQ(code, r.exitCode) << r.err;
    EXPECT_EQ(std::string(1, letter) + ":" + std::to_string(-code), zfix::LastProgress(Sim()));
    EXPECT_TRUE(Sim().SyslogContains("Failed to accomplish the update! (errno = " + std::to_string(code) + ")"));
    auto log = zsim::ReadFile("/var/log/zetoupdate.log").value_or("");
    EXPECT_NE(std::string::npos, log.find("\tFailed to accomplish the update! (errno = " + std::to_string(code) + ")"))
        << log;
  }

  // Syslog of the run, for failure messages.
  std::string Log() {
    std::string out = "\n--- syslog\n";
    for (const auto& t : Sim().SyslogTexts()) out += t + "\n";
    return out;
  }

  bool Has(const std::string& path) { return zsim::Exists(path); }
  int Count(const std::string& needle) { return zfix::SyslogCount(Sim(), needle); }

  zfix::Appliance base_;
  zfix::BootState old_;
  zfix::Patch patch_;
};

}  // namespace updtest
