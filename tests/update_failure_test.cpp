// The failure matrix of the normal update run, every row triggered for real
// on the simulated appliance: the exit status, the progress record, the log
// lines, whether the rollback ran, and what the appliance is left with.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <filesystem>

#include "tests/appliance_check.h"
#include "tests/update_scenario.h"

namespace {

using updtest::UpdateScenario;
using Texts = std::vector<std::string>;
using zfix::BootSet;

class UpdateFailure : public UpdateScenario {
 protected:
  void SetUp() override {
    UpdateScenario::SetUp();
    opt_.archiveBytes = 512 * 1024;
  }

  // The whole outcome of a failed run.
  struct Outcome {
    int code;
    char letter;
    BootSet boot;
    bool backupKept;           // "zetob@ckup" still on the volume
    std::string log;           // a line the failing step writes
    bool rolledBack = false;   // the rollback restored the boot images
  };
  void Expect(const zsim::RunResult& r, const Outcome& o) {
    ExpectFailure(r, o.code, o.letter);
    zfix::WholeExpect whole;
    whole.boot = o.boot;
    whole.backupKept = o.backupKept;
    whole.kind = kind_;
    const auto violations = zfix::WholeApplianceViolations(Sim(), old_, patch_, r.exitCode, whole);
    EXPECT_TRUE(violations.empty()) << zfix::Describe(violations) << Log();
    if (o.rolledBack) {
      EXPECT_EQ(0, Count("fail to rollback flash (restore)")) << Log();
    }
    if (!o.log.empty()) {
      EXPECT_TRUE(Sim().SyslogContains(o.log)) << o.log << Log();
    }
    ExpectReleased();
    ExpectBoot(o.boot);
    EXPECT_EQ(o.backupKept, Has(zfix::kBackupDir));
    EXPECT_FALSE(Sim().SyslogContains("Congratulations!!"));
    const bool rolledBack =
        Sim().SyslogContains("Restoring [zImage]") && !Sim().SyslogContains("failed to install images");
    EXPECT_EQ(o.rolledBack, rolledBack) << Log();
    EXPECT_EQ(0, Count("fail to rollback flash (mount)"));
    EXPECT_EQ(0, Count("fail to rollback flash (unmount)"));
    for (const char* staged : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "ZetoUpgradePackages"}) {
      EXPECT_FALSE(Has(std::string("/volume1/") + staged)) << staged;
    }
  }
  // The progress records, ending with these.
  void ExpectProgressTail(const Texts& tail) {
    Texts got = zfix::ProgressTexts(Sim());
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(tail, Texts(got.end() - tail.size(), got.end()));
  }
  // The updater started with the DAC override capabilities dropped, so that
  // permissions on directories bind it as they bind any other program.
  zsim::RunResult UpdateWithoutDacOverride(const std::string& cwd) {
    zsim::RunOptions o;
    o.cwd = cwd;
    return Sim().Run({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", zfix::kUpdater},
                     o);
  }

  // A second, good build of the patch beside it on the volume (made before
  // the boot), for the faults that live in the patch itself.
  void MakeGoodPatch(zfix::PatchOptions o) {
    o.dir = kGoodDir;
    good_ = zfix::AddPatch(Config(), o);
  }
  void MakeGoodPatch() {
    zfix::PatchOptions o;
    o.archiveBytes = opt_.archiveBytes;
    MakeGoodPatch(o);
  }
  // The fault in the patch is gone: the patch directory holds the good
  // build.
  void HealPatch() {
    ASSERT_FALSE(good_.dir.empty()) << "no good build of the patch";
    zsim::RemoveAll(zfix::kPatchDir);
    std::filesystem::copy(kGoodDir, zfix::kPatchDir,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    patch_ = good_;
    patch_.dir = zfix::kPatchDir;
  }
  // The running system's files as the standard appliance has them.
  void HealSystem() {
    zsim::ApplianceConfig good;
    zfix::ApplyBase(good, zfix::Appliance{});
    zsim::WriteFile("/etc.defaults/VERSION", zsim::KeyValueText(good.version));
    zsim::WriteFile("/etc.defaults/zetoinfo.conf", zsim::KeyValueText(good.defaultsInfo));
  }
  // Once the fault is gone, the same patch runs again: it must end with 0
  // and leave the whole appliance as a successful run does, whatever the
  // failed run left.
  void ExpectRetryConverges(const std::vector<std::string>& args = {}) {
    zsim::RunOptions fast;  // the retry's outcome does not hang on the mandated waits
    fast.env["ZSIM_SLEEP_DIVISOR"] = "10";
    zsim::RunResult r = Update(args, fast);
    EXPECT_EQ(0, r.exitCode) << "the retry did not converge" << Log();
    zfix::WholeExpect whole;
    whole.kind = kind_;
    const auto violations = zfix::WholeApplianceViolations(Sim(), old_, patch_, r.exitCode, whole);
    EXPECT_TRUE(violations.empty()) << "after the retry:" << zfix::Describe(violations) << Log();
  }

  static constexpr char kGoodDir[] = "/volume1/.good-build";
  zfix::PatchOptions opt_;
  zfix::Patch good_;
  zfix::WholeExpect::Kind kind_ = zfix::WholeExpect::Kind::Normal;
};

TEST_F(UpdateFailure, UnreadableWorkingDirectory) {
  MakePatch(opt_);
  Boot();
  zsim::MakeDirs("/volume1/locked");
  ASSERT_EQ(0, chmod("/volume1/locked", 0311));
  zsim::RunResult r = UpdateWithoutDacOverride("/volume1/locked");
  Expect(r, {1, 'A', BootSet::Old, false, "fail to open current directory. errno=13, Permission denied"});
  EXPECT_EQ(Texts{"A:-1"}, zfix::ProgressTexts(Sim()));
  ExpectRetryConverges();  // started from the patch directory
}

// The patch directory can be entered and its files read, but not listed:
// the run cannot record it as its working directory when phase P starts.
TEST_F(UpdateFailure, PatchDirectoryUnreadableWhenPhasePStarts) {
  MakePatch(opt_);
  Boot();
  ASSERT_EQ(0, chmod(zfix::kPatchDir, 0311));
  zsim::RunResult r = UpdateWithoutDacOverride("/");
  chmod(zfix::kPatchDir, 0755);
  Expect(r, {1, 'A', BootSet::Old, false, "fail to open current directory. errno=13, Permission denied"});
  EXPECT_TRUE(Sim().SyslogContains("==== Start flash update ===="));  // phase A went through
  EXPECT_EQ(Texts{"A:-1"}, zfix::ProgressTexts(Sim()));
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, PatchDirectoryCannotBeEntered) {
  MakePatch(opt_);
  Boot();
  zsim::WriteFile("/updater", patch_.files["updater"], 0755);
  zsim::RunOptions o;
  o.cwd = zfix::kPatchDir;
  zsim::RunResult r = Sim().Run({"/updater"}, o);
  Expect(r, {3, 'A', BootSet::Old, false, "fail to chdir, errno = 2, No such file or directory"});
  EXPECT_EQ(Texts{"A:-3"}, zfix::ProgressTexts(Sim()));
  ExpectRetryConverges();  // the patch's own updater
}

// Where the fault of an analysis case lives, and so how it goes away.
enum class Heal {
  Patch,    // a good build of the patch
  System,   // the running system's version and model files as they should be
  RootFs,   // the system root partition gets a file system
};

struct AnalysisCase {
  const char* name;
  int code;
  std::vector<std::string> args;
  std::function<void(zfix::Appliance&, zfix::PatchOptions&)> before;   // before the patch is built
  std::function<void(zsim::ApplianceConfig&)> after;                   // after it is built
  const char* log;
  Heal heal;
};
void PrintTo(const AnalysisCase& c, std::ostream* os) { *os << c.name; }

class AnalysisFailure : public UpdateFailure, public ::testing::WithParamInterface<AnalysisCase> {};

// Each refusal of the pre-update check and of the unique check: the code in
// phase A, before anything was touched.
TEST_P(AnalysisFailure, EndsInPhaseA) {
  const AnalysisCase& c = GetParam();
  if (c.before) {
    c.before(base_, opt_);
    Rebase();
  }
  MakePatch(opt_);
  if (c.after) {
    c.after(Config());
    for (const auto& [name, f] : Config().patches.at(0).files) {
      if (patch_.files.count(name)) patch_.files[name] = f.content;  // what the patch now holds
    }
  }
  if (c.heal == Heal::Patch) MakeGoodPatch();
  if (!c.args.empty()) kind_ = zfix::WholeExpect::Kind::Small;
  Boot();
  zsim::RunResult r = Update(c.args);
  Expect(r, {c.code, 'A', BootSet::Old, false, c.log});
  EXPECT_EQ(Texts{"A:" + std::to_string(-c.code)}, zfix::ProgressTexts(Sim()));
  const std::string analyze = c.args.empty() ? "fail to analyze, error = " + std::to_string(c.code)
                                             : "fail to analyze smallupdate Unique";
  EXPECT_TRUE(Sim().SyslogContains(analyze)) << Log();

  switch (c.heal) {
    case Heal::Patch:
      HealPatch();
      break;
    case Heal::System:
      HealSystem();
      break;
    case Heal::RootFs:
      ASSERT_EQ(0, zfix::HostCommand("/sbin/mkfs.ext2 -q -F /dev/md0 >/dev/null 2>&1"));
      break;
  }
  ExpectRetryConverges(c.args);
}

const char kOtherModel[] = "zeto_x86_ax620p";

INSTANTIATE_TEST_SUITE_P(
    Run, AnalysisFailure,
    ::testing::Values(
        AnalysisCase{"PatchVersionKeyMissing", 7, {},
                     [](auto&, auto& o) { o.version["indexdbextractsize"] = ""; }, nullptr,
                     "Fail to get indexdb size", Heal::Patch},
        AnalysisCase{"PatchUniqueMissing", 9, {}, [](auto&, auto& o) { o.version["unique"] = ""; }, nullptr, "",
                     Heal::Patch},
        AnalysisCase{"SystemVersionKeyMissing", 6, {}, nullptr,
                     [](zsim::ApplianceConfig& c) { c.version.erase("minorversion"); },
                     "fail to read minor version in", Heal::System},
        AnalysisCase{"SystemUniqueMissing", 8, {}, nullptr,
                     [](zsim::ApplianceConfig& c) { c.defaultsInfo.erase("unique"); }, "fail to read company in", Heal::System},
        AnalysisCase{"PatchNotNewer", 10, {}, [](auto&, auto& o) { o.build = "7400"; }, nullptr,
                     "orgBuildNumber = 7400, newBuildNumber=7400", Heal::Patch},
        AnalysisCase{"MajorVersionTooOld", 13, {}, [](auto&, auto& o) { o.major = "1"; }, nullptr,
                     "orgMajorVersion=7, patch version: 1", Heal::Patch},
        AnalysisCase{"IntermediateReleaseFirst", 20, {}, [](auto& a, auto&) { a.build = "7000"; }, nullptr,
                     "orgKVXVersion=700", Heal::System},
        AnalysisCase{"OtherModel", 12, {}, [](auto&, auto& o) { o.unique = kOtherModel; }, nullptr,
                     "Org Unique = [zeto_x86_bx1019p], New Unique=[zeto_x86_ax620p]", Heal::Patch},
        AnalysisCase{"SystemPartitionTooSmall", 16, {},
                     [](auto& a, auto& o) {
                       a.md0Bytes = 32 * zsim::MiB;
                       o.version["extractsize"] = "30000";
                     },
                     nullptr, "System Partition is not sufficient.", Heal::Patch},
        AnalysisCase{"RootPartitionNotMountable", 5, {}, nullptr,
                     [](zsim::ApplianceConfig& c) {
                       c.initrd = false;
                       c.md0.fs.type = "";
                     },
                     "fail to mount root partition at /tmpRoot", Heal::RootFs},
        AnalysisCase{"SmallUpdateOtherModel", 12, {"-r", "/volume1"},
                     [](auto&, auto& o) { o.unique = kOtherModel; }, nullptr,
                     "Org Unique = [zeto_x86_bx1019p], New Unique=[zeto_x86_ax620p]", Heal::Patch},
        AnalysisCase{"SmallUpdateWithoutUnique", 12, {"-r", "/volume1"},
                     [](auto&, auto& o) { o.version["unique"] = ""; }, nullptr, "Fail to Read Patch Unique", Heal::Patch},
        AnalysisCase{"SmallUpdateEmptyVersion", 12, {"-r", "/volume1"}, nullptr,
                     [](zsim::ApplianceConfig& c) { c.patches[0].files["VERSION"].content.clear(); },
                     "the file [/volume1/upd@te/VERSION] is not exist", Heal::Patch}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(UpdateFailure, IntermediateReleaseFirstTellsTheUser) {
  base_.build = "5565";
  base_.major = "5";
  base_.minor = "2";
  Rebase();
  MakePatch(opt_);
  Boot();
  zsim::RunResult r = Update();
  Expect(r, {20, 'A', BootSet::Old, false, "orgKVXVersion=502"});
  EXPECT_EQ("extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n",
            zsim::ReadFile("/tmp/update.message").value_or(""));
  HealSystem();  // the intermediate release was installed
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, BootPartitionBusyWhileRemovingOldTools) {
  MakePatch(opt_);
  Boot();
  zsim::DeviceHold hold = Sim().HoldDeviceExclusive("/dev/zetoboot2");
  ASSERT_TRUE(hold.held());
  zsim::RunResult r = Update();
  hold.Release();
  Expect(r, {21, 'A', BootSet::Old, false, "Failed to mount boot partition"});
  EXPECT_EQ(Texts{"A:-21"}, zfix::ProgressTexts(Sim()));
  ExpectRetryConverges();  // the device is free again
}

TEST_F(UpdateFailure, ShellForTheBootLoaderScriptCannotBeStarted) {
  opt_.extraFiles["uboot_do_upd.sh"] = {"#!/bin/sh\nexit 0\n"};
  MakePatch(opt_);
  Boot();
  // The shell is there but cannot be executed.
  char shell[256] = {};
  ASSERT_GT(readlink("/usr/bin/sh", shell, sizeof shell - 1), 0);
  ASSERT_EQ(0, unlink("/usr/bin/sh"));
  zsim::WriteFile("/usr/bin/sh", "not a program\n", 0644);
  zsim::RunResult r = Update();
  Expect(r, {19, 'P', BootSet::Old, false, "fail to check if the uboot update is needed"});
  EXPECT_TRUE(Sim().SyslogContains("):Execute /bin/sh uboot_do_upd.sh Error")) << Log();
  EXPECT_EQ((Texts{"A:10", "P:0", "P:-19"}), zfix::ProgressTexts(Sim()));
  ASSERT_EQ(0, unlink("/usr/bin/sh"));
  ASSERT_EQ(0, symlink(shell, "/usr/bin/sh"));
  ExpectRetryConverges();
}

// The patch's own script takes the boot partition's device node away (a
// plain file in its place); the test puts it back after the run.
const char kTakeBootDevice[] = "mv /dev/zetoboot2 /dev/zetoboot2.away && : > /dev/zetoboot2";
void PutBackBootDevice() { ASSERT_EQ(0, rename("/dev/zetoboot2.away", "/dev/zetoboot2")); }

TEST_F(UpdateFailure, BootPartitionCannotBeMountedForTheInstall) {
  opt_.extraFiles["uboot_do_upd.sh"] = {std::string("#!/bin/sh\n") + kTakeBootDevice + "\n"};
  MakePatch(opt_);
  MakeGoodPatch();
  Boot();
  zsim::RunResult r = Update();
  PutBackBootDevice();
  Expect(r, {21, 'P', BootSet::Old, false, "fail to unlock boot partition"});
  EXPECT_EQ((Texts{"A:10", "P:0", "P:-21"}), zfix::ProgressTexts(Sim()));
  HealPatch();
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, RequiredImageMissing) {
  opt_.omit = {"grub_cksum.zeto"};
  MakePatch(opt_);
  MakeGoodPatch();
  Boot();
  zsim::RunResult r = Update();
  Expect(r, {19, 'P', BootSet::Old, false, "fail to initialize patch info"});
  ExpectProgressTail({"P:10", "P:-19"});
  HealPatch();
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, BackupCannotBeWrittenOnAReadOnlyVolume) {
  MakePatch(opt_);
  Config().volumes[0].readOnly = true;
  Boot();
  zsim::RunResult r = Update();
  Expect(r, {15, 'P', BootSet::Old, false, "failed to backup images"});
  ExpectProgressTail({"P:30", "P:-15"});
  ASSERT_EQ(0, mount(nullptr, zfix::kVolume, nullptr, MS_REMOUNT, nullptr));
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, InstallRunsOutOfSpaceAndIsRestored) {
  base_.bootPartitionBytes = 4 * zsim::MiB;
  base_.zImageBytes = 1000 * 1024;
  base_.rdBytes = 1400 * 1024;
  Rebase();
  opt_.zImageBytes = 1600 * 1024;
  opt_.rdBytes = 2600 * 1024;
  MakePatch(opt_);
  zfix::PatchOptions fits;  // a build of the patch whose images fit the partition
  fits.archiveBytes = opt_.archiveBytes;
  fits.zImageBytes = 900 * 1024;
  fits.rdBytes = 1300 * 1024;
  MakeGoodPatch(fits);
  Boot();
  zsim::RunResult r = Update();
  // Restored from the backup, which stays.
  Expect(r, {16, 'P', BootSet::Old, true, "failed to install images"});
  EXPECT_TRUE(Sim().SyslogContains("Restoring [zImage]"));
  ExpectProgressTail({"P:40", "P:-16"});
  HealPatch();
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, VerificationFailsFiveTimesAndRollsBack) {
  MakePatch(opt_);
  Boot();
  zfix::BootCorruptor corrupt(patch_.bootSet.at("zImage"), 5);
  zsim::RunResult r = Update();
  corrupt.Stop();
  EXPECT_EQ(5, corrupt.Count());
  Expect(r, {21, 'P', BootSet::Old, false, "failed to verify images, retry 4", true});
  EXPECT_EQ(5, Count("failed to verify images, retry"));
  ExpectProgressTail({"P:60", "P:-21"});
  ExpectRetryConverges();  // nothing damages the partition any more
}

TEST_F(UpdateFailure, VerificationFailsOnceInAGroupUpdate) {
  MakePatch(opt_);
  Boot();
  zfix::BootCorruptor corrupt(patch_.bootSet.at("zImage"), 1);
  kind_ = zfix::WholeExpect::Kind::Group;
  zsim::RunResult r = Update({"-g"});
  corrupt.Stop();
  // No rollback in a group update: the partition keeps the image as the
  // simulator damaged it.
  Expect(r, {21, 'P', BootSet::Other, false, "failed to verify images, retry 0"});
  EXPECT_EQ(1, Count("failed to verify images, retry"));
  EXPECT_EQ(0, Count("Restoring ["));
  ExpectRetryConverges({"-g"});
}

TEST_F(UpdateFailure, VerificationFailsTwiceThenSucceeds) {
  MakePatch(opt_);
  Boot();
  zfix::BootCorruptor corrupt(patch_.bootSet.at("zImage"), 2);
  zsim::RunResult r = Update();
  corrupt.Stop();
  ASSERT_EQ(0, r.exitCode) << Log();
  ExpectReleased();
  ExpectBoot(BootSet::New);
  EXPECT_EQ(1, Count("failed to verify images, retry 0"));
  EXPECT_EQ(1, Count("failed to verify images, retry 1"));
  EXPECT_EQ(0, Count("failed to verify images, retry 2"));
  EXPECT_EQ(3, Count("file [zImage] is being copied"));
}

TEST_F(UpdateFailure, RemountAfterThePauseFails) {
  // A program of the patch takes the device away during the pause.
  opt_.extraFiles["uboot_do_upd.sh"] = {
      "#!/bin/sh\n"
      "( while ! grep -q '^P:60:' /tmp/update.progress; do sleep 0.05; done; sleep 1; " +
      std::string(kTakeBootDevice) + " ) </dev/null >/dev/null 2>&1 &\n"};
  MakePatch(opt_);
  MakeGoodPatch();
  Boot();
  zsim::RunResult r = Update();
  PutBackBootDevice();
  // Installed but not verified; no rollback, the backup stays.
  Expect(r, {21, 'P', BootSet::New, true, "fail to unlock boot partition"});
  ExpectProgressTail({"P:60", "P:-21"});
  HealPatch();
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, FactoryUpgradeFailsAndRollsBack) {
  opt_.bootLoader = true;  // GRUB 4 over 3 is due, but its manifest line is missing
  opt_.unlisted = {"ZetoBootLoader.efi"};
  MakePatch(opt_);
  zfix::PatchOptions listed;
  listed.archiveBytes = opt_.archiveBytes;
  listed.bootLoader = true;
  MakeGoodPatch(listed);
  const zsim::FileMap factory = Config().factory.files;
  Boot();
  zsim::RunResult r = Update();
  Expect(r, {21, 'P', BootSet::Old, false, "fail to upgrade factory partition", true});
  EXPECT_EQ(factory.at("EFI/boot/ZetoBootLoader.efi"), Sim().BootFiles(1).at("EFI/boot/ZetoBootLoader.efi"));
  ExpectProgressTail({"P:80", "P:-21"});
  HealPatch();
  ExpectRetryConverges();
  EXPECT_EQ(patch_.files.at("ZetoBootLoader.efi"), Sim().BootFiles(1).at("EFI/boot/ZetoBootLoader.efi"));
}

TEST_F(UpdateFailure, BiosUpgradeFailsAndRollsBack) {
  Config().hwRevision = "r2\n";  // the patch has no bios_r2.ROM
  MakePatch(opt_);
  Boot();
  zsim::RunResult r = Update();
  Expect(r, {21, 'P', BootSet::Old, false, "fail to upgrade BIOS", true});
  EXPECT_FALSE(Sim().BootFiles(2).count("bios.ROM"));
  ExpectProgressTail({"P:80", "P:-21"});
  zsim::WriteFile("/proc/sys/kernel/zeto_hw_revision", "");  // the first revision after all
  ExpectRetryConverges();
}

TEST_F(UpdateFailure, SpecialFactoryUpdateFailsFiveTimes) {
  opt_.extraFiles[".update_zetoboot1"] = {""};  // but no grub.conf
  MakePatch(opt_);
  MakeGoodPatch();
  Boot();
  kind_ = zfix::WholeExpect::Kind::Group;
  zsim::RunResult r = Update({"-g"});
  // A group update never rolls back.
  Expect(r, {21, 'P', BootSet::New, false, "fail to specially upgrade factory partition"});
  EXPECT_EQ(5, Count("failed to specially update factory partition, retry"));
  EXPECT_EQ(5, Count("Failed to update grub.conf on zetoboot1"));
  HealPatch();
  ExpectRetryConverges({"-g"});
}

// In a group update a failed verification of the factory partition ends the
// run at once with the factory upgrade's code: no rollback.
TEST_F(UpdateFailure, FactoryVerificationFailsInAGroupUpdate) {
  opt_.bootLoader = true;  // GRUB 4 over 3 is due; its manifest line is of other bytes
  opt_.lineFrom["ZetoBootLoader.efi"] = zfix::RandomBytes(128 * 1024, 5);
  MakePatch(opt_);
  zfix::PatchOptions right;
  right.archiveBytes = opt_.archiveBytes;
  right.bootLoader = true;
  MakeGoodPatch(right);
  Boot();
  kind_ = zfix::WholeExpect::Kind::Group;
  zsim::RunResult r = Update({"-g"});
  Expect(r, {21, 'P', BootSet::New, false, "failed to verify images, retry 0"});
  EXPECT_EQ(0, Count("fail to upgrade factory partition"));
  EXPECT_EQ(0, Count("Restoring ["));
  ExpectProgressTail({"P:80", "P:-21"});
  HealPatch();
  ExpectRetryConverges({"-g"});
}

struct MigrationCase {
  const char* name;
  bool dualHead;
};
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class MigrationFailure : public UpdateFailure, public ::testing::WithParamInterface<MigrationCase> {};

// A patch file without a manifest line fails the System Migration copy:
// fatal (61, with rollback) on a dual-head model, only logged elsewhere.
TEST_P(MigrationFailure, FileWithoutManifestLine) {
  opt_.extraFiles["release-notes.txt"] = {"notes\n"};
  opt_.unlisted = {"release-notes.txt"};
  MakePatch(opt_);
  MakeGoodPatch();
  Config().tmpMarkers = {GetParam().dualHead ? ".dualhead" : ".not.dualhead"};
  Boot();
  zsim::RunResult r = Update();
  EXPECT_TRUE(Sim().SyslogContains("failed to get checksum, file(release-notes.txt)")) << Log();
  if (GetParam().dualHead) {
    Expect(r, {61, 'C', BootSet::Old, false, "Failed to backup image", true});
    ExpectProgressTail({"C:0", "C:-61"});
    HealPatch();
    ExpectRetryConverges();
  } else {
    EXPECT_EQ(0, r.exitCode) << Log();
    ExpectReleased();
    ExpectBoot(BootSet::New);
    EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or(""));
  }
}

INSTANTIATE_TEST_SUITE_P(Run, MigrationFailure,
                         ::testing::Values(MigrationCase{"DualHead", true}, MigrationCase{"SingleHead", false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct StagingCase {
  const char* name;
  bool corrupt;
  zfix::SlowArchive::Kill kill;
};
void PrintTo(const StagingCase& c, std::ostream* os) { *os << c.name; }

class StagingFailure : public UpdateFailure, public ::testing::WithParamInterface<StagingCase> {};

// The archive cannot be staged: xz refuses a corrupt archive, xz is killed,
// or the decompression child itself is killed. 26 with rollback, and the
// partial "ZetoUpgrade.tar" is gone.
TEST_P(StagingFailure, EndsInPhaseCWithRollback) {
  const StagingCase& c = GetParam();
  opt_.archiveBytes = 2 * zsim::MiB;
  opt_.corruptArchive = c.corrupt;
  MakePatch(opt_);
  MakeGoodPatch();
  Boot();
  std::unique_ptr<zfix::SlowArchive> slow;
  if (c.kill != zfix::SlowArchive::Kill::None) {
    slow = std::make_unique<zfix::SlowArchive>(zfix::kPatchDir, patch_.archive, 4, 1500, c.kill);
  }
  zsim::RunResult r = Update({"-x"});
  if (slow) {
    EXPECT_EQ(1, slow->Finish()) << "the feeder found nothing to kill";
  }
  if (c.kill != zfix::SlowArchive::Kill::None) {
    // The feeder stood a FIFO in for the archive: the patch as it was.
    ASSERT_EQ(0, unlink((std::string(zfix::kPatchDir) + "/hda1.tgz").c_str()));
    zsim::WriteFile(std::string(zfix::kPatchDir) + "/hda1.tgz", patch_.archive);
  }
  Expect(r, {26, 'C', BootSet::Old, false, "Fail to move/extract hda1 and packages!!", true});
  EXPECT_TRUE(Sim().SyslogContains("Decompress hda1.tgz to ZetoUpgrade.tar"));
  ExpectProgressTail({"C:-26"});
  HealPatch();
  ExpectRetryConverges({"-x"});
}

INSTANTIATE_TEST_SUITE_P(
    Run, StagingFailure,
    ::testing::Values(StagingCase{"CorruptArchive", true, zfix::SlowArchive::Kill::None},
                      StagingCase{"XzKilled", false, zfix::SlowArchive::Kill::Xz},
                      StagingCase{"ChildKilled", false, zfix::SlowArchive::Kill::Child}),
    [](const auto& i) { return std::string(i.param.name); });

// The archive is moved to the volume (the patch's size keys are 0), but its
// manifest cannot be written: the move was the patch's only copy, so the
// failure puts the archive back into the patch directory, and the retry
// stages it with its manifest.
TEST_F(UpdateFailure, ManifestOfTheMovedArchiveCannotBeWritten) {
  for (const char* key : {"extractsize", "packageextractsize", "indexdbextractsize", "zetohdpackimgextractsize"}) {
    opt_.version[key] = "0";
  }
  MakePatch(opt_);
  Boot();
  // The checksum tool fails for the staged archive only.
  ASSERT_EQ(0, rename("/usr/bin/cksum", "/usr/bin/cksum.real"));
  zsim::WriteFile("/usr/bin/cksum",
                  "#!/bin/sh\ncase \"$*\" in *ZetoUpgrade.tar.gz*) exit 1;; esac\nexec /usr/bin/cksum.real \"$@\"\n",
                  0755);
  zsim::RunResult r = Update();
  Expect(r, {26, 'C', BootSet::Old, false, "Fail to move/extract hda1 and packages!!", true});
  EXPECT_TRUE(Sim().SyslogContains("Move hda1.tgz to ZetoUpgrade.tar.gz")) << Log();
  EXPECT_TRUE(Sim().SyslogContains("Move /volume1/ZetoUpgrade.tar.gz back to /volume1/upd@te/hda1.tgz")) << Log();
  EXPECT_EQ(patch_.archive, zsim::ReadFile(std::string(zfix::kPatchDir) + "/hda1.tgz").value_or(""));

  ASSERT_EQ(0, rename("/usr/bin/cksum.real", "/usr/bin/cksum"));
  ExpectRetryConverges();
  EXPECT_FALSE(Has(std::string(zfix::kPatchDir) + "/hda1.tgz"));  // moved, as the run decided
}

// The run succeeds, but the directory it recorded cannot be entered again at
// the end: the appliance's database script (run by the dump step of an old
// build) locks the patch directory.
TEST_F(UpdateFailure, ChangeBackIntoTheRecordedDirectoryFails) {
  base_.build = "5000";
  Rebase();
  Config().initrd = false;  // an old build can only be updated from the installer
  Config().files["/usr/zeto/etc.defaults/rc.sysv/S20pgsql.sh"] = {
      "#!/bin/sh\n[ \"$1\" = start ] && chmod 000 /volume1/upd@te\nexit 0\n", 0755};
  opt_.bootLoader = true;  // GRUB is due on builds below 5599
  MakePatch(opt_);
  Boot();
  zsim::RunResult r = UpdateWithoutDacOverride(zfix::kPatchDir);
  chmod(zfix::kPatchDir, 0755);
  ExpectFailure(r, 2, 'R');
  EXPECT_TRUE(Sim().SyslogContains("Congratulations!! The update has been completed!!"));
  EXPECT_TRUE(Sim().SyslogContains("fail to change back to the recorded directory, errno = 13"));
  ExpectProgressTail({"C:100", "R:0", "R:-2"});
  ExpectReleased();
  ExpectBoot(BootSet::New);
  EXPECT_FALSE(Has(zfix::kBackupDir));
  EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or(""));
  // The database script leaves the directory alone now.
  zsim::WriteFile("/usr/zeto/etc.defaults/rc.sysv/S20pgsql.sh", "#!/bin/sh\nexit 0\n", 0755);
  ExpectRetryConverges();
}

}  // namespace
