// Retries on the whole appliance: a run cut short in its install and then
// failing late must roll back to the set before the first run; the children
// of a run inherit nothing of the boot partition or of /tmp; the vendor
// image lands under its boot name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/interpose.h"
#include "tests/appliance_check.h"
#include "tests/power_cut.h"
#include "tests/update_scenario.h"

namespace {

using updtest::UpdateScenario;
using zfix::BootSet;

// The checksum tool fails for one name only (a fault the heal takes away).
void BreakChecksumOf(const std::string& name) {
  ASSERT_EQ(0, rename("/usr/bin/cksum", "/usr/bin/cksum.real"));
  zsim::WriteFile("/usr/bin/cksum",
                  "#!/bin/sh\ncase \"$*\" in *" + name + "*) exit 1;; esac\nexec /usr/bin/cksum.real \"$@\"\n", 0755);
}
void HealChecksum() { ASSERT_EQ(0, rename("/usr/bin/cksum.real", "/usr/bin/cksum")); }

struct LateFailure {
  const char* name;
  int code;
  bool dualHead;
  std::function<void()> inject, heal;
};
void PrintTo(const LateFailure& c, std::ostream* os) { *os << c.name; }

class RetryAfterCutInstall : public UpdateScenario, public ::testing::WithParamInterface<LateFailure> {};

// The first run is cut once the new images are installed; the retry finds
// them there, keeps the backup of the set before the first run, and fails
// in phase C: its rollback brings back that set, not the new one. Once the
// fault is gone the next run converges.
TEST_P(RetryAfterCutInstall, LateFailureRestoresTheSetBeforeTheFirstRun) {
  const LateFailure& c = GetParam();
  zfix::PatchOptions o;
  o.archiveBytes = 512 * 1024;
  MakePatch(o);
  if (c.dualHead) Config().tmpMarkers = {".dualhead"};
  Boot();

  ASSERT_TRUE(powercut::Cut(Sim(), patch_, {powercut::KillPoint::Kind::AfterRecord, "P:60", 1, 0, "retry"}));
  const int flag = Sim().InstallFlagCount();  // the cut run held the boot lock
  ExpectBoot(BootSet::New);
  ASSERT_TRUE(Has(zfix::kBackupDir));

  zsim::RunOptions fast;  // what these runs do does not hang on the mandated waits
  fast.env["ZSIM_SLEEP_DIVISOR"] = "10";
  c.inject();
  zsim::RunResult r = Update({}, fast);
  EXPECT_EQ(c.code, r.exitCode) << Log();
  EXPECT_TRUE(Sim().SyslogContains("keeping the backup /volume1/zetob@ckup of the set before it")) << Log();
  EXPECT_EQ(0, Count("fail to rollback flash (restore)")) << Log();
  zfix::WholeExpect failed;
  failed.boot = BootSet::Old;
  failed.installFlagCount = flag;
  failed.backupKept = false;
  auto v = zfix::WholeApplianceViolations(Sim(), old_, patch_, r.exitCode, failed);
  EXPECT_TRUE(v.empty()) << zfix::Describe(v) << Log();

  c.heal();
  r = Update({}, fast);
  EXPECT_EQ(0, r.exitCode) << Log();
  zfix::WholeExpect done;
  done.installFlagCount = flag;
  v = zfix::WholeApplianceViolations(Sim(), old_, patch_, r.exitCode, done);
  EXPECT_TRUE(v.empty()) << zfix::Describe(v) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Run, RetryAfterCutInstall,
    ::testing::Values(
        LateFailure{"StagingFails", 26, false, [] { BreakChecksumOf("ZetoUpgrade.tar"); }, HealChecksum},
        // No directory can be made to mount the system root partition on.
        LateFailure{"MigrationCopyFailsOnADualHeadModel", 61, true,
                    [] {
                      zsim::RemoveAll("/tmpRoot");
                      zsim::WriteFile("/tmpRoot", "in the way\n");
                    },
                    [] { zsim::RemoveAll("/tmpRoot"); }}),
    [](const auto& i) { return std::string(i.param.name); });

class Descriptors : public UpdateScenario {};

// Every program a run starts (shell, cp, cksum, xz, mount helpers) inherits
// no descriptor of the boot partition, of a boot device or of /tmp: a
// child that outlived a killed updater would otherwise keep the mount busy
// or hold a private file.
TEST_F(Descriptors, ChildrenInheritNothingOfTheBootPartitionOrTmp) {
  zfix::PatchOptions o;
  o.archiveBytes = 512 * 1024;
  o.bootLoader = true;  // the factory partition is written too
  MakePatch(o);
  Boot();
  zsim::WriteFile(zsim::state::kFdWatch, "");
  zsim::RunResult r = Update();
  zsim::RemoveAll(zsim::state::kFdWatch);
  ASSERT_EQ(0, r.exitCode) << Log();

  std::istringstream log(zsim::ReadFile(zsim::state::kFdLog).value_or(""));
  int starts = 0, cksums = 0;
  std::vector<std::string> leaks;
  for (std::string line; std::getline(log, line);) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(std::string::npos, tab) << line;
    const std::string what = line.substr(tab + 1);
    if (what == "-") {
      ++starts;
      cksums += line.find("/usr/bin/cksum -o 3") != std::string::npos;
      continue;
    }
    const std::string target = what.substr(what.find(' ') + 1);
    if (target.rfind("/tmp", 0) == 0 || target.rfind("/dev/zetoboot", 0) == 0 || target.rfind("/volume1", 0) == 0) {
      leaks.push_back(line);
    }
  }
  // The watch saw the run's children: the verification's checksum tool among them.
  EXPECT_GT(starts, 20);
  EXPECT_GT(cksums, 3);
  for (const auto& l : leaks) ADD_FAILURE() << "inherited: " << l;
}

class VendorImage : public UpdateScenario {};

// The patch calls it "vender", the boot partition "vendor": it lands under
// the boot name with its manifest line under that name, so that the
// partition verifies; a rollback takes it away again (the old set has none).
TEST_F(VendorImage, LandsUnderItsBootNameAndVerifies) {
  zfix::PatchOptions o;
  o.archiveBytes = 512 * 1024;
  o.vender = true;
  MakePatch(o);
  Boot();
  zsim::RunResult r = Update();
  ASSERT_EQ(0, r.exitCode) << Log();
  auto v = zfix::WholeApplianceViolations(Sim(), old_, patch_, r.exitCode);
  EXPECT_TRUE(v.empty()) << zfix::Describe(v) << Log();
  const zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ(patch_.files.at("vender"), boot.at("vendor"));
  EXPECT_FALSE(boot.count("vender"));
  EXPECT_NE(std::string::npos, boot.at("checksum.zeto").find(" vendor ")) << boot.at("checksum.zeto");
  EXPECT_EQ(std::string::npos, boot.at("checksum.zeto").find("vender")) << boot.at("checksum.zeto");
  // The patch itself keeps its name and line for the System Migration copy.
  EXPECT_EQ(patch_.files.at("vender"), zfix::MigrationCopy().at("vender"));
}

}  // namespace
