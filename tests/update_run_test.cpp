// The normal update run on the simulated appliance: the main paths and the
// settings that change which steps run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "tests/update_scenario.h"

namespace {

using updtest::UpdateScenario;
using Texts = std::vector<std::string>;

constexpr char kBootLoaderScript[] =
    "#!/bin/sh\n"
    "echo \"$PWD $#\" > /tmp/uboot.ran\n"
    "exit 5\n";

class UpdateRun : public UpdateScenario {
 protected:
  // Progress records from the first one starting with `from`.
  Texts From(const std::string& from) {
    Texts all = zfix::ProgressTexts(Sim());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == from) return Texts(all.begin() + i, all.end());
    }
    return {};
  }
  // Seconds between the first records `a` and `b`.
  double Gap(const std::string& a, const std::string& b) {
    std::int64_t ta = -1, tb = -1;
    for (const auto& r : Sim().ProgressRecords()) {
      const std::string t = std::string(1, r.phase) + ":" + std::to_string(r.value);
      if (t == a && ta < 0) ta = r.timeNs;
      if (t == b && tb < 0) tb = r.timeNs;
    }
    return ta < 0 || tb < 0 ? -1 : (tb - ta) / 1e9;
  }
  // The C records of the decompression are 0..70; the rest as given.
  void ExpectProgress(const Texts& head, const Texts& tail) {
    Texts got = zfix::ProgressTexts(Sim());
    ASSERT_GE(got.size(), head.size() + tail.size());
    EXPECT_EQ(head, Texts(got.begin(), got.begin() + head.size()));
    EXPECT_EQ(tail, Texts(got.end() - tail.size(), got.end()));
    for (std::size_t i = head.size(); i + tail.size() < got.size(); ++i) {
      ASSERT_EQ(0u, got[i].rfind("C:", 0)) << got[i];
      const int v = std::stoi(got[i].substr(2));
      EXPECT_TRUE(v >= 0 && v <= 70) << got[i];
    }
  }
  // The System Migration copy holds the patch's image files with a
  // manifest that verifies them.
  void ExpectMigrationCopy() {
    zsim::FileMap copy = zfix::MigrationCopy();
    for (const auto& name : patch_.migrationFiles) EXPECT_EQ(patch_.files[name], copy[name]) << name;
    EXPECT_EQ(patch_.migrationFiles.size() + 1, copy.size());
    const std::string dir = "/tmp/.migration-copy";
    for (const auto& [name, bytes] : copy) zsim::WriteFile(dir + "/" + name, bytes);
    EXPECT_EQ(0, ZETOCksumVerify(dir.c_str()));
    zsim::RemoveAll(dir);
  }
};

TEST_F(UpdateRun, FullUpdateInstallsVerifiesStagesAndCopies) {
  MakePatch({.extraFiles = {{"uboot_do_upd.sh", {kBootLoaderScript, 0644}}}});
  const zsim::FileMap factoryBefore = Config().factory.files;
  Boot();
  zsim::RunResult r = Update();
  ASSERT_EQ(0, r.exitCode) << r.err << Log();

  ExpectProgress({"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0"},
                 {"C:70", "C:100", "R:0", "R:0"});
  EXPECT_LE(5.0, Gap("P:60", "P:70"));  // one verification round with its pause
  ExpectBoot(zfix::BootSet::New);
  ExpectReleased();
  EXPECT_EQ(factoryBefore, Sim().BootFiles(1));  // nothing due on the factory partition

  // The patch's boot-loader script ran in the patch directory; its status
  // does not count.
  EXPECT_EQ("/volume1/upd@te 0\n", zsim::ReadFile("/tmp/uboot.ran").value_or(""));

  // Staged for the next boot: the decompressed archive, its manifest and
  // the package images.
  EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or(""));
  EXPECT_FALSE(Has("/volume1/ZetoUpgrade.tar.gz"));
  EXPECT_EQ(0, ZETOCksumVerify("/volume1"));
  EXPECT_NE(std::string::npos, zsim::ReadFile("/volume1/checksum.zeto").value_or("").find(" ZetoUpgrade.tar "));
  EXPECT_EQ(patch_.files["packages/zeto-base.spk"],
            zsim::ReadFile("/volume1/ZetoUpgradePackages/zeto-base.spk").value_or(""));
  EXPECT_FALSE(Has("/volume1/ZetoUpgradePackages/packages"));
  EXPECT_EQ(patch_.files["indexdb.txz"], zsim::ReadFile("/volume1/ZetoUpgradeIndexdb.txz").value_or(""));
  EXPECT_EQ(patch_.files["zetohdpack_img.txz"],
            zsim::ReadFile("/volume1/ZetoUpgradeZetohdpackImg.txz").value_or(""));
  EXPECT_TRUE(Has("/volume1/upd@te/hda1.tgz"));  // decompressed, not moved
  ExpectMigrationCopy();

  EXPECT_FALSE(Has(zfix::kBackupDir));
  EXPECT_TRUE(Sim().SyslogContains("Decompress hda1.tgz to ZetoUpgrade.tar"));
  EXPECT_TRUE(Sim().SyslogContains("==== Finish updater post-action ===="));
  EXPECT_TRUE(Sim().SyslogContains(
      "Congratulations!! The update has been completed!! Do configupdate when next bootup."));
  EXPECT_NE(std::string::npos, zsim::ReadFile("/var/log/zetoupdate.log").value_or("").find(
                                   "\tCongratulations!! The update has been completed!!"));
  EXPECT_FALSE(Has("/tmp/.@DDPGDUMP.sh"));  // build 7400: no dump
  EXPECT_EQ(0, Count("Failed to accomplish"));
}

// -s, started by a relative path from the volume, on a volume too small for
// the decompressed archive: the archive is moved.
TEST_F(UpdateRun, SuccessLetterRelativeStartAndMovedArchive) {
  MakePatch({.version = {{"packageextractsize", "999999999"}}});
  Boot();
  zsim::RunOptions o;
  o.cwd = "/volume1";
  zsim::RunResult r = Sim().Run({"upd@te/updater", "-s"}, o);
  ASSERT_EQ(0, r.exitCode) << r.err << Log();

  ExpectProgress({"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0"},
                 {"C:70", "C:100", "S:0", "S:0"});
  EXPECT_EQ(Texts{}, From("C:1"));  // no decompression records
  ExpectBoot(zfix::BootSet::New);
  ExpectReleased();
  EXPECT_EQ(patch_.archive, zsim::ReadFile("/volume1/ZetoUpgrade.tar.gz").value_or(""));
  EXPECT_FALSE(Has("/volume1/ZetoUpgrade.tar"));
  EXPECT_FALSE(Has("/volume1/upd@te/hda1.tgz"));
  EXPECT_EQ(0, ZETOCksumVerify("/volume1"));
  EXPECT_TRUE(Sim().SyslogContains("Move hda1.tgz to ZetoUpgrade.tar.gz"));
  EXPECT_TRUE(Sim().SyslogContains("Require "));
  EXPECT_TRUE(Sim().SyslogContains("KB > free space "));
}

struct SmallCase {
  const char* name;
  std::vector<std::string> args;
  bool migration;
};
void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

class SmallUpdate : public UpdateRun, public ::testing::WithParamInterface<SmallCase> {};

// -r: the unique check, one install without verification, nothing staged,
// the boot partition's manifest left alone; the System Migration copy only
// with -i.
TEST_P(SmallUpdate, InstallsOnceAndStagesNothing) {
  MakePatch({.version = {{"buildnumber", "7400"}}});  // not newer: the pre-update check is not run
  Boot();
  zsim::RunResult r = Update(GetParam().args);
  ASSERT_EQ(0, r.exitCode) << r.err << Log();

  ExpectProgress({"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:100", "R:0",
                  "R:0"},
                 {});
  EXPECT_GT(4.0, Gap("P:60", "P:70"));
  const zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ(patch_.bootSet.at("zImage"), boot.at("zImage"));
  EXPECT_EQ(patch_.bootSet.at("rd.gz"), boot.at("rd.gz"));
  EXPECT_EQ(old_.files.at("checksum.zeto"), boot.at("checksum.zeto"));
  EXPECT_EQ(0, Count("failed to verify images"));
  ExpectReleased();
  for (const char* staged : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "ZetoUpgradePackages", "checksum.zeto"}) {
    EXPECT_FALSE(Has(std::string("/volume1/") + staged)) << staged;
  }
  if (GetParam().migration) {
    ExpectMigrationCopy();
  } else {
    EXPECT_TRUE(zfix::MigrationCopy().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Run, SmallUpdate,
                         ::testing::Values(SmallCase{"Plain", {"-r", "/volume1"}, false},
                                           SmallCase{"WithMigration", {"-r", "/volume1", "-i"}, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// -g: no pre-update check, no backup, the special factory update, nothing
// staged and no System Migration copy.
TEST_F(UpdateRun, GroupUpdateWithSpecialFactoryUpdate) {
  const std::string grub = "menuentry KVX { linux /zImage }\n";
  // Build 7400 is not newer: the pre-update check would refuse it.
  MakePatch({.extraFiles = {{".update_zetoboot1", {""}}, {"grub.conf", {grub}}},
             .version = {{"buildnumber", "7400"}}});
  Boot();
  zsim::RunResult r = Update({"-g"});
  ASSERT_EQ(0, r.exitCode) << r.err << Log();

  ExpectProgress({"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:100", "C:0", "C:100", "R:0",
                  "R:0"},
                 {});
  ExpectBoot(zfix::BootSet::New);
  ExpectReleased();
  const zsim::FileMap factory = Sim().BootFiles(1);
  EXPECT_EQ(patch_.files["rd.gz"], factory.at("rd.gz"));
  EXPECT_EQ(patch_.files["zImage"], factory.at("zImage"));
  EXPECT_EQ(grub, factory.at("EFI/boot/grub.conf"));
  EXPECT_EQ(0, Count("nothing to back up"));  // no backup step at all
  EXPECT_EQ(0, Count("orgBuildNumber"));      // no version gate
  EXPECT_FALSE(Has("/volume1/ZetoUpgrade.tar"));
  EXPECT_TRUE(zfix::MigrationCopy().empty());
}

// "noflashupdate", started by its bare name from "/": the patch directory is
// upd@te on the volume, phase P is skipped, the patch's own tool runs.
TEST_F(UpdateRun, NoFlashUpdateSkipsThePartitionsAndRunsTheTool) {
  MakePatch({.extraFiles = {{"noflashupdate", {""}},
                            {"updater_manutil", {"#!/bin/sh\necho \"$1 $2\" > /tmp/manutil.args\nexit 3\n", 0755}}}});
  Boot();
  // The shell finds it through PATH and starts it as "updater".
  zsim::RunResult r = Sim().Run({"/bin/sh", "-c", "PATH=/volume1/upd@te:$PATH exec updater"});
  ASSERT_EQ(0, r.exitCode) << r.err << Log();

  ExpectProgress({"C:0"}, {"C:70", "C:100", "R:0", "R:0"});
  EXPECT_EQ(Texts{}, From("A:10"));
  ExpectBoot(zfix::BootSet::Old);
  ExpectReleased();
  EXPECT_EQ("/volume1/upd@te /volume1\n", zsim::ReadFile("/tmp/manutil.args").value_or(""));
  EXPECT_TRUE(Sim().SyslogContains("/volume1/upd@te/updater_manutil exist, execute /volume1/upd@te/updater_manutil"));
  EXPECT_TRUE(Sim().SyslogContains("Fail to execute /volume1/upd@te/updater_manutil"));
  EXPECT_TRUE(Sim().SyslogContains("==== Skip flash update ===="));
  EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or(""));
  ExpectMigrationCopy();
}

// Network-install mode on an old build: the factory partition gets the new
// boot loader, a new BIOS image is placed (with its pause), the PostgreSQL
// dump step runs and its failure does not fail the run.
TEST_F(UpdateRun, NetworkInstallWithNewBiosAndBootLoader) {
  base_.build = "3000";
  Rebase();
  Config().initrd = false;
  Config().info["enableRCPower"] = "no";
  MakePatch({.bootLoader = true});
  Boot();
  zsim::RunResult r = Update();
  ASSERT_EQ(0, r.exitCode) << r.err << Log();

  ExpectProgress({"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:90", "P:100", "C:0"},
                 {"C:70", "C:100", "R:0", "R:0"});
  EXPECT_LE(5.0, Gap("P:90", "P:100"));
  ExpectBoot(zfix::BootSet::New);
  ExpectReleased();
  EXPECT_EQ(patch_.files["bios.ROM"], Sim().BootFiles(2).at("bios.ROM"));
  const zsim::FileMap factory = Sim().BootFiles(1);
  EXPECT_EQ(patch_.files["ZetoBootLoader.efi"], factory.at("EFI/boot/ZetoBootLoader.efi"));
  EXPECT_EQ(patch_.files["GRUB_VER"], factory.at("GRUB_VER"));
  EXPECT_TRUE(Has("/var/.updater_enable_rcpower"));
  EXPECT_TRUE(Sim().SyslogContains("Failed to dump pgsql database."));
  EXPECT_FALSE(Has("/tmp/.@DDPGDUMP.sh"));
  ExpectMigrationCopy();
}

}  // namespace
