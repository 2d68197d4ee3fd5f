// The post-action's steps on the simulated appliance, called in this
// process: staging decisions at the space boundary, the decompression poll,
// the clean-up, the System Migration copy and the PostgreSQL dump step.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "tests/update_scenario.h"
#include "updater/updater_post.h"
#include "updater/updater_settings.h"
#include "updater/updater_util.h"

namespace {

using updtest::UpdateScenario;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

class PostAction : public UpdateScenario {
 protected:
  void SetUp() override {
    UpdateScenario::SetUp();
    UPDTSettingsReset();
    UPDTSettingsCopy(g_updtSettings.szPatchDir, sizeof g_updtSettings.szPatchDir, zfix::kPatchDir);
  }
  void TearDown() override {
    // Return to "/" before the scenario tears down, so that no test leaves its working directory
    // inside the patch directory that Enter moves into.
    if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
    UpdateScenario::TearDown();
  }
  // An ASSERT inside a void helper ends only this helper, so a failed chdir is recorded as a fatal
  // failure while the calling test keeps running.
  void Enter() { ASSERT_EQ(0, chdir(zfix::kPatchDir)); }
  // Builds a patch record with only the two size fields set, both in KB; every other field is zero
  // from the value-initialisation.
  UPDT_PATCH_INFO Record(long long extractKB, long long packagesKB = 0) {
    UPDT_PATCH_INFO p{};
    p.llExtractSize = extractKB;
    p.llPackageExtractSize = packagesKB;
    return p;
  }
  // Returns the space free to unprivileged users, in KB: block size times available blocks,
  // divided by 1024. For example, 4096-byte blocks with 1000 available give 4000 KB.
  unsigned long long FreeKB(const char* path) {
    struct statfs s {};
    EXPECT_EQ(0, statfs(path, &s));
    return static_cast<unsigned long long>(s.f_bsize) * s.f_bavail / 1024;
  }
  // Returns the tar's size rounded up to whole KB: 1 byte gives 1, 1024 bytes give 1 and 1025
  // bytes give 2.
  long long TarKB() { return static_cast<long long>((patch_.tar.size() + 1023) / 1024); }
  // Decompression progress values written so far (the C records).
  std::vector<int> DecompressValues() {
    std::vector<int> v;
    for (const auto& r : Sim().ProgressRecords()) {
      if (r.phase == 'C') v.push_back(r.value);
    }
    return v;
  }
};

// The end of the decompression child is noticed as it happens, not at the
// next full second.
TEST_F(PostAction, DecompressionEndIsNoticedAtOnce) {
  MakePatch({.archiveBytes = 256 * 1024});
  Boot();
  Enter();
  g_updtSettings.blDecompress = true;
  UPDT_PATCH_INFO rec = Record(TarKB());
  // The stage call is timed on its own. Finishing under 0.9 s means the wait ended near the
  // child's exit rather than on a one-second tick.
  const double start = Now();
  ASSERT_EQ(0, UPDTStageSystemArchive(&rec)) << Log();
  const double took = Now() - start;
  EXPECT_GT(0.9, took) << "the poll waited for its full second";
  EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or(""));
  // The staged tar must be covered by a manifest on the volume that verifies.
  EXPECT_EQ(0, ZETOCksumVerify("/volume1"));
}

struct SlowCase {
  const char* name;
  bool knownSize;  // extractsize from the archive, or 0
};
// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowDecompression : public PostAction, public ::testing::WithParamInterface<SlowCase> {};

// While the archive trickles in, progress is written about once a second:
// 0..70 rising with the output, or 0 throughout when the expected size is 0.
TEST_P(SlowDecompression, WritesProgressOnceASecond) {
  MakePatch({.archiveBytes = 2 * zsim::MiB});
  Boot();
  Enter();
  g_updtSettings.blDecompress = true;
  // Feeds the archive into the patch directory slowly, so decompression spans several seconds.
  // Finish is called only after staging has returned.
  zfix::SlowArchive feed(zfix::kPatchDir, patch_.archive, 4, 800);
  UPDT_PATCH_INFO rec = Record(GetParam().knownSize ? TarKB() : 0);
  const double start = Now();
  ASSERT_EQ(0, UPDTStageSystemArchive(&rec)) << Log();
  const double took = Now() - start;
  feed.Finish();
  EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or(""));

  const std::vector<int> v = DecompressValues();
  ASSERT_FALSE(v.empty());
  // Allows one record per elapsed second, plus up to two more. A 3.6 s run truncates to 3, so 3 to
  // 5 records pass.
  EXPECT_LE(v.size(), static_cast<std::size_t>(took) + 2);
  EXPECT_GE(v.size(), static_cast<std::size_t>(took));
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_TRUE(v[i] >= 0 && v[i] <= 70) << v[i];
    if (i > 0) {
      // Progress values must never go down.
      EXPECT_LE(v[i - 1], v[i]);
    }
    if (!GetParam().knownSize) {
      EXPECT_EQ(0, v[i]);
    }
  }
  if (GetParam().knownSize) {
    // With a known size, the last value must at least show some progress above 0.
    EXPECT_LT(0, v.back());
  }
}

// Turns each case's name into the test-name suffix, such as Run/SlowDecompression.KnownSize.
INSTANTIATE_TEST_SUITE_P(Run, SlowDecompression,
                         ::testing::Values(SlowCase{"KnownSize", true}, SlowCase{"SizeZero", false}),
                         [](const auto& i) { return std::string(i.param.name); });

struct SpaceCase {
  const char* name;
  long long slackKB;  // free space minus (need + 10240 KB); -1: 1 KB short
  bool zeroSizes;
  bool decompressed;
  const char* log;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class StagingSpace : public PostAction, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(StagingSpace, ChoosesBetweenDecompressAndMove) {
  const SpaceCase& c = GetParam();
  MakePatch({.archiveBytes = 256 * 1024});
  Boot();
  Enter();
  const long long freeKB = static_cast<long long>(FreeKB("/volume1"));
  // The archive's own size plus packages make up the need.
  UPDT_PATCH_INFO rec = c.zeroSizes ? Record(0) : Record(TarKB(), freeKB - 10240 - TarKB() - c.slackKB);
  // The record makes tar plus packages plus 10240 equal free minus slack. So a slack of 0 asks for
  // exactly the free space, and a slack of -1 asks for 1 KB more. The SizesZero case passes 0 for
  // both sizes.
  ASSERT_EQ(0, UPDTStageSystemArchive(&rec)) << Log();
  // Exactly one staged form must exist: the tar when decompressed, or the .gz when moved.
  EXPECT_EQ(c.decompressed, Has("/volume1/ZetoUpgrade.tar"));
  EXPECT_EQ(!c.decompressed, Has("/volume1/ZetoUpgrade.tar.gz"));
  // The log line shows which branch was taken. Enough space decompresses, while too little space
  // or zero sizes fall back to moving the archive.
  EXPECT_TRUE(Sim().SyslogContains(c.log)) << Log();
  EXPECT_EQ(0, ZETOCksumVerify("/volume1"));
}

INSTANTIATE_TEST_SUITE_P(
    Run, StagingSpace,
    ::testing::Values(SpaceCase{"ExactlyEnough", 0, false, true, "Decompress hda1.tgz to ZetoUpgrade.tar"},
                      SpaceCase{"OneKiBShort", -1, false, false, "KB > free space"},
                      SpaceCase{"SizesZero", 0, true, false, "Bad parameters 0"}),
    [](const auto& i) { return std::string(i.param.name); });

// Stages one-byte placeholders, including a nested package tree. Clean-up must remove all of them
// except checksum.zeto, and must log nothing matching "fail [".
TEST_F(PostAction, CleanStagedFilesLeavesTheManifest) {
  Boot();
  for (const char* f : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "ZetoUpgradeIndexdb.txz",
                        "ZetoUpgradeZetohdpackImg.txz", "checksum.zeto", "ZetoUpgradePackages/a/b.spk"}) {
    zsim::WriteFile(std::string("/volume1/") + f, "x");
  }
  UPDTCleanStagedFiles();
  for (const char* f : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "ZetoUpgradeIndexdb.txz",
                        "ZetoUpgradeZetohdpackImg.txz", "ZetoUpgradePackages"}) {
    EXPECT_FALSE(Has(std::string("/volume1/") + f)) << f;
  }
  EXPECT_TRUE(Has("/volume1/checksum.zeto"));
  EXPECT_EQ(0, Count("fail ["));
}

// A package tree left by an earlier run does not take the new one inside.
TEST_F(PostAction, PackagesReplaceAnEarlierStagedTree) {
  MakePatch({.archiveBytes = 0});
  Boot();
  Enter();
  // Places a leftover file from an earlier run in the package tree.
  zsim::WriteFile("/volume1/ZetoUpgradePackages/old.spk", "old");
  UPDTStagePackages();
  EXPECT_FALSE(Has("/volume1/ZetoUpgradePackages/old.spk"));
  // The new tree must replace the old one, not sit as a "packages" subdirectory inside it.
  EXPECT_FALSE(Has("/volume1/ZetoUpgradePackages/packages"));
  EXPECT_EQ(patch_.files["packages/zeto-media.spk"],
            zsim::ReadFile("/volume1/ZetoUpgradePackages/zeto-media.spk").value_or(""));
  // The index archive must leave the patch directory and reach the volume root under its staged
  // name.
  EXPECT_FALSE(Has("/volume1/upd@te/indexdb.txz"));
  EXPECT_TRUE(Has("/volume1/ZetoUpgradeIndexdb.txz"));
}

TEST_F(PostAction, MigrationCopyFailsWhenTheRootPartitionIsFull) {
  // Shrinks the root partition, then rebuilds the base before the patch and boot, so copying the
  // image files runs out of space.
  base_.md0Bytes = 4 * zsim::MiB;  // the images do not fit
  Rebase();
  MakePatch({.archiveBytes = 0});
  Boot();
  Enter();
  EXPECT_EQ(-1, UPDTMigrationBackup());
  EXPECT_TRUE(Sim().SyslogContains("fail to backup image files. file(")) << Log();
  EXPECT_TRUE(Sim().SyslogContains("fail to back up image to /tmpRoot/.zeto/patch"));
  // Even after the failure, nothing may remain mounted at "/tmpRoot".
  EXPECT_FALSE(Sim().MountedAt("/tmpRoot").has_value());
}

// More image files than the list holds: the copy fails before it mounts,
// and a root partition left mounted at "/tmpRoot" is unmounted all the same.
TEST_F(PostAction, MigrationCopyWithTooManyFilesUnmountsALeftoverRoot) {
  zfix::PatchOptions o{.archiveBytes = 0};
  // Adds 33 one-byte files to the patch on top of its own files.
  for (int i = 0; i < 33; ++i) o.extraFiles["extra" + std::to_string(i) + ".bin"] = {"x"};
  MakePatch(o);
  Boot();
  zsim::MakeDirs("/tmpRoot");
  // Mounts the migration device beforehand to stand in for the leftover root. MS_SILENT only
  // quiets kernel messages.
  ASSERT_EQ(0, mount(zfix::kMigrationDev, "/tmpRoot", "ext2", MS_SILENT, nullptr)) << strerror(errno);
  ASSERT_TRUE(Sim().MountedAt("/tmpRoot").has_value());
  Enter();
  EXPECT_EQ(-1, UPDTMigrationBackup());
  EXPECT_TRUE(Sim().SyslogContains("fail to get system patch file names")) << Log();
  EXPECT_FALSE(Sim().MountedAt("/tmpRoot").has_value());
}

TEST_F(PostAction, NoMigrationCopyOnPlugboxModels) {
  // With plugbox set in the defaults, the copy is skipped but reports success: it returns 0,
  // copies nothing and logs no "root partition" line.
  Config().defaultsInfo["plugbox"] = "yes";
  MakePatch({.archiveBytes = 0});
  Boot();
  Enter();
  EXPECT_EQ(0, UPDTMigrationBackup());
  EXPECT_TRUE(zfix::MigrationCopy().empty());
  EXPECT_EQ(0, Count("root partition"));
}

struct DumpCase {
  const char* name;
  const char* build;  // "" : no build number
  int stopStatus;     // exit status of the database script's "stop"
  // Places a leftover dump script in /tmp before boot. The step must remove it in every case.
  bool staleScript;
  // Records whether the dump script existed when the database script was started.
  bool ran;
  const char* log;  // "" : no failure line
};
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class DumpStep : public PostAction, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpStep, WritesRunsAndRemovesTheScript) {
  const DumpCase& c = GetParam();
  // An empty build erases the buildnumber key rather than storing an empty value.
  if (c.build[0] == '\0') {
    Config().version.erase("buildnumber");
  } else {
    Config().version["buildnumber"] = c.build;
  }
  // A fake database script. On start it copies the dump script to a marker file, proving the
  // script was present; on stop it exits with the case's status; otherwise it exits 0.
  Config().files["/usr/zeto/etc.defaults/rc.sysv/S20pgsql.sh"] = {
      "#!/bin/sh\n"
      "[ \"$1\" = start ] && cp /tmp/.@DDPGDUMP.sh /tmp/dump-script.seen\n"
      "[ \"$1\" = stop ] && exit " +
          std::to_string(c.stopStatus) + "\nexit 0\n",
      0755};
  if (c.staleScript) Config().files["/tmp/.@DDPGDUMP.sh"] = {"stale\n"};
  Boot();
  UPDTPgsqlDumpStep();
  // The dump script must be gone afterwards, whether or not it ran.
  EXPECT_FALSE(Has("/tmp/.@DDPGDUMP.sh"));
  EXPECT_EQ(c.ran, Has("/tmp/dump-script.seen"));
  if (c.ran) {
    // The script that ran must match the updater's own script text byte for byte.
    EXPECT_EQ(std::string(UPDTPgsqlDumpScriptText()), zsim::ReadFile("/tmp/dump-script.seen").value_or(""));
  }
  // Cases with a log line expect both that line and the general failure line. Cases without one
  // expect no general failure line at all.
  if (c.log[0] != '\0') {
    EXPECT_TRUE(Sim().SyslogContains(c.log)) << Log();
    EXPECT_TRUE(Sim().SyslogContains("Failed to dump pgsql database."));
  } else {
    EXPECT_EQ(0, Count("Failed to dump pgsql database.")) << Log();
  }
}

// By their names, the cases cover: 5873 as the last build that dumps, 5874 as the first later
// build that does not, a failing stop that logs a hex status, and a missing build number.
INSTANTIATE_TEST_SUITE_P(
    Run, DumpStep,
    ::testing::Values(DumpCase{"LastDumpingBuild", "5873", 0, false, true, ""},
                      DumpCase{"FirstLaterBuild", "5874", 0, true, false, ""},
                      DumpCase{"DumpFails", "5873", 1, false, true, "failed to dump database[0x"},
                      DumpCase{"NoBuildNumber", "", 0, true, false, "Failed to get build number"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
