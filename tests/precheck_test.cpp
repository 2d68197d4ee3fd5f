// The pre-update check on the simulated appliance: the system partition on
// RAID ("/dev/md0") and on the first disk ("/dev/sda" through sfdisk), the
// volume space check, the model check and the network-install part with
// "/tmpRoot".
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <cstdint>
#include <map>
#include <string>

#include "lib/storage/zeto_fs.h"
#include "sim/sim.h"
#include "tests/patch_fixture.h"
#include "updater/updater_precheck.h"
#include "updater/updater_settings.h"

namespace {

using zfix::PatchAt;
using zfix::Vol;

// The same unique value is given to the appliance's defaults in SetUp and, by default, to every
// patch, so a test gets a model mismatch only by overriding PatchKeys::unique.
constexpr char kUnique[] = "zeto_x86_bx1019p";
constexpr char kPatchDir[] = "/patch";

// Designated initializers such as {.extractKb = 16 * 1024} change one key and keep the rest. The
// defaults give a patch for the same model, build 8451 (newer than the system's 7321) and 1000 KiB
// sizes that fit the 64 MiB md0.
struct PatchKeys {
  std::string unique = kUnique;
  std::string build = "8451";
  long long extractKb = 1000;
  long long packageKb = 1000;
};

// Only the keys in PatchKeys vary. The patch is always version 6.2, and the index and image sizes
// stay at 10.
std::string PatchVersionText(const PatchKeys& k) {
  return zsim::KeyValueText({{"unique", k.unique},
                             {"majorversion", "6"},
                             {"minorversion", "2"},
                             {"buildphase", "0"},
                             {"productversion", "6.2"},
                             {"buildnumber", k.build},
                             {"extractsize", std::to_string(k.extractKb)},
                             {"packageextractsize", std::to_string(k.packageKb)},
                             {"indexdbextractsize", "10"},
                             {"zetohdpackimgextractsize", "10"}});
}

// Used both for the running appliance (Config().version) and for the installed system written onto
// md0 in network-install mode.
zsim::KeyValues SystemVersion(const std::string& build) {
  return {{"majorversion", "6"},
          {"minorversion", "0"},
          {"buildphase", "0"},
          {"productversion", "6.0"},
          {"buildnumber", build}};
}

class PreUpdate : public zsim::ApplianceTest {
 protected:
  // The updater settings are global, so they are reset before the patch directory is set. This
  // keeps one test's settings from leaking into the next.
  void SetUp() override {
    UPDTSettingsReset();
    // Each test body changes Config() before it calls Boot(), because the configuration only takes
    // effect when the appliance boots.
    UPDTSettingsCopy(g_updtSettings.szPatchDir, sizeof(g_updtSettings.szPatchDir), kPatchDir);
    // A RAID model whose md0 is big enough for the default patch.
    Config().defaultsInfo = {{"unique", kUnique}, {"supportraid", "yes"}};
    Config().version = SystemVersion("7321");
    Config().md0.present = true;
    Config().md0.sizeBytes = 64 * zsim::MiB;
    // There is exactly one patch, so SetPatch can address it as patches[0].
    Config().patches.clear();
    Config().patches.push_back(PatchAt(kPatchDir));
  }

  // Changes the patch in the configuration, so it only has an effect before Boot().
  void SetPatch(const PatchKeys& k) { Config().patches[0].files["VERSION"] = {PatchVersionText(k)}; }
  // Writes into the booted appliance's file system, which lets a test change the patch between two
  // Check() calls without booting again.
  static void RewritePatch(const PatchKeys& k) {
    zsim::WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersionText(k));
  }

  // An empty result means the check wrote no user-facing message.
  static std::string Message() { return zsim::ReadFile("/tmp/update.message").value_or(""); }

  int Check(int netInstall = 0) {
    UPDT_PATCH_INFO patch;
    // Filling the record with a nonzero pattern means that expectations on lastPatch_ can only
    // pass for fields the check really writes.
    std::memset(&patch, 0x5a, sizeof(patch));  // the check zeroes it
    const int rc = UPDTPreUpdateCheck(netInstall, &patch);
    lastPatch_ = patch;
    return rc;
  }

  UPDT_PATCH_INFO lastPatch_ = {};
};

// --- system partition on RAID ---

TEST_F(PreUpdate, RaidMd0ExactlyTheExtractSizeIsRefused) {
  // 16 MiB is 16384 KiB, and the check needs the extract size plus a 10240 KiB margin: 16384 +
  // 10240 = 26624 > 16384, so the check refuses with 16.
  Config().md0.sizeBytes = 16 * zsim::MiB;
  SetPatch({.extractKb = 16 * 1024});
  Boot();
  EXPECT_EQ(16, Check());
  EXPECT_EQ(
      "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and "
      "restore to factory default.\"\n",
      Message());
  EXPECT_TRUE(Sim().SyslogContains("System Partition is not sufficient. (16384 < 26624)"));
}

TEST_F(PreUpdate, RaidMd0TenMegabytesLargerPasses) {
  Config().md0.sizeBytes = 26 * zsim::MiB;
  SetPatch({.extractKb = 16 * 1024});
  Boot();
  EXPECT_EQ(0, Check());
  EXPECT_EQ(16 * 1024, lastPatch_.llExtractSize);  // the caller's record is filled
  EXPECT_EQ(8451, lastPatch_.nBuildNumber);
  EXPECT_EQ("", Message());
  EXPECT_EQ(1, UPDTSysPartitionCheck(16 * 1024));
  EXPECT_EQ(0, UPDTSysPartitionCheck(16 * 1024 + 1));
}

TEST_F(PreUpdate, RaidWithoutMd0IsRefused) {
  // A missing md0 gives the same code 16 as an md0 that is too small; only the syslog line tells
  // the two apart.
  Config().md0.present = false;
  SetPatch({});
  Boot();
  EXPECT_EQ(16, Check());
  EXPECT_TRUE(Sim().SyslogContains("Failed to open [/dev/md0]"));
}

// --- system partition on the first disk ---

class PreUpdateDisk : public PreUpdate {
 protected:
  void SetUp() override {
    PreUpdate::SetUp();
    // Without supportraid the check measures the first partition of /dev/sda through sfdisk
    // instead of md0.
    Config().defaultsInfo.erase("supportraid");
    Config().md0.present = false;
    Config().sda.present = true;
    Config().sda.sizeBytes = 700 * zsim::MiB;
  }
  // Partition 1 is fixed at 530082 sectors, and only the start of partition 3 varies. That start
  // decides whether the system partition counts as resizable.
  void Table(long long part3Start) {
    Config().sda.sfdiskScript = "label: dos\n"
                                "start=2048, size=530082, type=fd\n"
                                "start=532480, size=100000, type=82\n"
                                "start=" + std::to_string(part3Start) + ", size=20000, type=fd\n";
  }
};

// 300000 KiB + margin fits 361431 KiB but not half of 530082 sectors.
constexpr long long kDiskExtractKb = 300000;

TEST_F(PreUpdateDisk, PartitionTableIsReadFromSfdisk) {
  Table(1333332);
  Boot();
  long long start = 0;
  long long id = 0;
  // The size comes back in sectors, while start and id are written through the pointers. The type
  // is read as hex (fd gives 0xfd). A bare "sda" works like "/dev/sda", and a missing partition or
  // disk gives -1.
  EXPECT_EQ(530082, RCPartitionConfigs(1, "/dev/sda", &start, &id));
  EXPECT_EQ(2048, start);
  EXPECT_EQ(0xfd, id);
  EXPECT_EQ(100000, RCPartitionConfigs(2, "sda", &start, &id));
  EXPECT_EQ(532480, start);
  EXPECT_EQ(0x82, id);
  EXPECT_EQ(20000, RCPartitionConfigs(3, "/dev/sda", &start, &id));
  EXPECT_EQ(1333332, start);
  EXPECT_EQ(-1, RCPartitionConfigs(4, "/dev/sda", &start, &id));
  EXPECT_EQ(-1, RCPartitionConfigs(1, "/dev/sdz", &start, &id));
}

TEST_F(PreUpdateDisk, ThirdPartitionAfterTheLimitMakesItResizable) {
  Table(1333332);
  SetPatch({.extractKb = kDiskExtractKb});
  Boot();
  // With partition 3 at 1333332, the result also depends on the size asked about: 530082 and
  // 273042 are resizable, but 530081 is not.
  EXPECT_EQ(1, UPDTSysPartitionResizable(530082));
  EXPECT_EQ(1, UPDTSysPartitionResizable(273042));
  EXPECT_EQ(0, UPDTSysPartitionResizable(530081));
  EXPECT_EQ(0, Check());
}

TEST_F(PreUpdateDisk, ThirdPartitionAtTheLimitCountsHalfTheSectors) {
  // Moving partition 3 one sector earlier makes the partition not resizable. The check then counts
  // only half of 530082 sectors, 265041 KiB, which is below 300000 + 10240 = 310240, so it refuses
  // with 16.
  Table(1333331);
  SetPatch({.extractKb = kDiskExtractKb});
  Boot();
  EXPECT_EQ(0, UPDTSysPartitionResizable(530082));
  EXPECT_TRUE(Sim().SyslogContains("System Partition is not resizeable. (1333331)"));
  EXPECT_EQ(16, Check());
  EXPECT_TRUE(Sim().SyslogContains("System Partition is not sufficient. (265041 < 310240)"));
  // What half of the sectors does hold still passes.
  EXPECT_EQ(1, UPDTSysPartitionCheck(265041 - 10240));
  EXPECT_EQ(0, UPDTSysPartitionCheck(265041 - 10240 + 1));
}

// The appliance's sfdisk prints the line of the partition asked for first.
// A stand-in (in the appliance's copy-on-write /usr) prints that layout and
// records its arguments.
void FakeSfdisk(const std::string& part1Line, const std::string& part3Line) {
  // The script sees arguments like "-l -uS -N1 /dev/sda", so $3 is the -N option that picks which
  // line to print first. Every call appends its arguments to /tmp/sfdisk.args.
  zsim::WriteFile("/sbin/sfdisk",
                  "#!/bin/sh\n"
                  "echo \"$*\" >> /tmp/sfdisk.args\n"
                  "case \"$3\" in\n"
                  "  -N1) echo '" + part1Line + "' ;;\n"
                  "  -N3) echo '" + part3Line + "' ;;\n"
                  "esac\n"
                  "echo 'Disk /dev/sda: 4 GiB, 4294967296 bytes, 8388608 sectors'\n",
                  0755);
}

TEST_F(PreUpdateDisk, ApplianceLayoutOfSfdisk) {
  Table(1333332);
  SetPatch({.extractKb = kDiskExtractKb});
  Boot();
  FakeSfdisk("/dev/sda1          2048   532129   530082  fd  Linux raid autodetect",
             "/dev/sda3       1333332  7999999  6666668  fd  Linux raid autodetect");
  // The check asks sfdisk exactly twice: for partition 1 and then for partition 3. It makes no
  // other call.
  EXPECT_EQ(0, Check());
  EXPECT_EQ("-l -uS -N1 /dev/sda\n-l -uS -N3 /dev/sda\n",
            zsim::ReadFile("/tmp/sfdisk.args").value_or(""));
}

TEST_F(PreUpdateDisk, SfdiskLineWithTooFewFieldsFailsTheCheck) {
  Table(1333332);
  SetPatch({.extractKb = kDiskExtractKb});
  Boot();
  FakeSfdisk("/dev/sda1          2048   532129   530082",
             "/dev/sda3       1333332  7999999  6666668  fd  Linux raid autodetect");
  // The -5 sentinels show that a line with too few fields fails before start is written, so
  // nothing is written partially.
  long long start = -5;
  long long id = -5;
  EXPECT_EQ(-1, RCPartitionConfigs(1, "/dev/sda", &start, &id));
  EXPECT_EQ(-5, start);
  EXPECT_EQ(16, Check());
  EXPECT_TRUE(Sim().SyslogContains("RCPartitionConfigs(/dev/sda1) failed"));
}

TEST_F(PreUpdateDisk, NoDiskIsRefused) {
  // With no disk, the check logs the same failure as an unparsable sfdisk line.
  Config().sda.present = false;
  SetPatch({});
  Boot();
  EXPECT_EQ(16, Check());
  EXPECT_TRUE(Sim().SyslogContains("RCPartitionConfigs(/dev/sda1) failed"));
}

// --- order of the checks ---

TEST_F(PreUpdate, PatchReadFailureComesFirst) {
  // The patch's VERSION is read before any space check, so a missing VERSION gives 7 and no
  // message, even though md0 is too small.
  Config().md0.sizeBytes = 1 * zsim::MiB;  // would also fail the space check
  Boot();                                  // no patch VERSION at all
  EXPECT_EQ(7, Check());
  EXPECT_EQ("", Message());
}

TEST_F(PreUpdate, ModelMismatchAfterTheVersionGate) {
  // A different unique value refuses with 12. Rewriting the build to the system's own 7321 then
  // turns the result into 10, which shows the version check comes first.
  SetPatch({.unique = "zeto_x86_other"});
  Boot();
  EXPECT_EQ(12, Check());
  EXPECT_TRUE(Sim().SyslogContains("Org Unique = [zeto_x86_bx1019p], New Unique=[zeto_x86_other]"));

  // A version refusal takes precedence over the model mismatch.
  RewritePatch({.unique = "zeto_x86_other", .build = "7321"});
  EXPECT_EQ(10, Check());
}

TEST_F(PreUpdate, LadderRefusalIsTheGatesNumber) {
  // A system below 7321 is refused with 20 and a message naming the required intermediate release.
  // This happens even though the model also differs.
  Config().version = SystemVersion("7000");
  SetPatch({.unique = "zeto_x86_other"});
  Boot();
  EXPECT_EQ(20, Check());
  EXPECT_EQ("extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n", Message());
}

TEST_F(PreUpdate, UnreadableSystemRecord) {
  // Without a unique value in the system's defaults, the check cannot compare models and returns
  // 8.
  Config().defaultsInfo.erase("unique");
  SetPatch({});
  Boot();
  EXPECT_EQ(8, Check());
}

// --- volume space ---

TEST_F(PreUpdate, OnlyExternalVolumesPass) {
  // Only USB and SATA volumes exist, so no internal volume is compared. That leaves compared at 0,
  // and the check passes even for a 100 MiB package on 1 MiB volumes.
  Config().volumes = {Vol("/volumeUSB1/usbshare1", 1 * zsim::MiB),
                      Vol("/volumeSATA1/satashare", 1 * zsim::MiB)};
  Boot();
  // It starts at 7 so the expectation proves the check writes the count.
  int compared = 7;
  EXPECT_EQ(0, UPDTPackageSizeCheck("CheckPackageSize", 100 * 1024, &compared));
  EXPECT_EQ(0, compared);
  EXPECT_EQ(0, CheckPackageSize(100 * 1024));
  EXPECT_TRUE(Sim().SyslogContains("CheckPackageSize, err=0"));
  EXPECT_FALSE(Sim().SyslogContains("internal volume, external volume count"));
}

TEST_F(PreUpdate, FreeSpaceMustExceedTwiceThePackage) {
  Config().volumes = {Vol("/volume1", 64 * zsim::MiB)};
  Boot();
  const unsigned long long availKb = ZETOFSGetFSAvailSize("/volume1") / 1024;
  ASSERT_GT(availKb, 0u);
  // An even free size makes half * 2 equal to the free size exactly. A package of half therefore
  // needs exactly the free space, which is refused; half - 1 needs less and passes.
  ASSERT_EQ(0u, availKb % 2);
  const long long half = static_cast<long long>(availKb / 2);
  int compared = 0;
  EXPECT_EQ(-1, UPDTPackageSizeCheck("CheckPackageSize", half, &compared));
  EXPECT_EQ(1, compared);
  EXPECT_TRUE(Sim().SyslogContains("[CheckPackageSize] Find [1] internal volume, external volume count= [0]"));
  EXPECT_TRUE(Sim().SyslogContains("CheckPackageSize, err=-1"));
  EXPECT_EQ(0, UPDTPackageSizeCheck("CheckPackageSize", half - 1, &compared));
  EXPECT_EQ(0, compared);
}

TEST_F(PreUpdate, ReadOnlyVolumeIsNotConsidered) {
  // /volume2 is large but read-only, so it is skipped. Only the 4 MiB /volume1 is compared against
  // the 16 MiB package.
  Config().volumes = {Vol("/volume1", 4 * zsim::MiB),
                      Vol("/volume2", 128 * zsim::MiB, true)};
  Boot();
  int compared = 0;
  // Only /volume1 counts, and it is too small.
  EXPECT_EQ(-1, UPDTPackageSizeCheck("CheckPackageSize", 16 * 1024, &compared));
  EXPECT_EQ(1, compared);
  EXPECT_TRUE(Sim().SyslogContains("Find [1] internal volume"));
}

TEST_F(PreUpdate, OnlyReadOnlyVolumesPass) {
  // With every internal volume read-only, no volume is compared, and the check passes.
  Config().volumes = {Vol("/volume1", 4 * zsim::MiB, true)};
  Boot();
  EXPECT_EQ(0, CheckPackageSize(16 * 1024));
}

// Network-install mode. It is also the only mode in which the volume space
// check runs within the whole check: on a running system the version gate
// refuses every installed build up to 7320 before it.
class PreUpdateNet : public PreUpdate {
 protected:
  void SetUp() override {
    PreUpdate::SetUp();
    // This mode runs outside the initrd. The md0 gets an empty ext2 file system, which the check
    // mounts at /tmpRoot to read the installed system.
    Config().initrd = false;
    g_updtSettings.blNetInstall = true;
    // The system root partition (md0) with an installed system.
    Config().md0.fs = {.type = "ext2", .files = {}};
  }
  void InstalledSystem(const std::string& build) {
    // The check reads the installed system's version and model from these two files on md0, not
    // from the running appliance.
    Config().md0.fs.files["etc.defaults/VERSION"] = zsim::KeyValueText(SystemVersion(build));
    Config().md0.fs.files["etc.defaults/zetoinfo.conf"] = zsim::KeyValueText({{"unique", kUnique}});
  }
  bool RootMounted() { return Sim().MountedAt("/tmpRoot").has_value(); }
};

TEST_F(PreUpdateNet, Build7277VolumeTooSmallFailsWithMessage) {
  // Installed build 7277 still gets the volume check. The package is sized at half the free space,
  // which the strict "more than twice" rule refuses.
  Config().version = SystemVersion("7277");
  Config().volumes = {Vol("/volume1", 64 * zsim::MiB)};
  InstalledSystem("7277");
  Boot();
  const unsigned long long availKb = ZETOFSGetFSAvailSize("/volume1") / 1024;
  ASSERT_EQ(0u, availKb % 2);
  const long long pkg = static_cast<long long>(availKb / 2);
  RewritePatch({.packageKb = pkg});
  EXPECT_EQ(16, Check(1));
  char expected[256];
  std::snprintf(expected, sizeof(expected),
                "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
                "available.",
                static_cast<double>(2 * pkg / 1024 + 1));
  EXPECT_EQ("extramsg=\"" + std::string(expected) + "\"\n", Message());
  EXPECT_FALSE(RootMounted());
}

TEST_F(PreUpdateNet, Build7277OnlyUsbPasses) {
  Config().version = SystemVersion("7277");
  // Only a USB volume exists, so nothing is compared, and even a 100 MiB package passes.
  Config().volumes = {Vol("/volumeUSB1/usbshare1", 1 * zsim::MiB)};
  InstalledSystem("7277");
  SetPatch({.packageKb = 100 * 1024});
  Boot();
  EXPECT_EQ(0, Check(1));
  EXPECT_EQ("", Message());
}

TEST_F(PreUpdateNet, Build7278HasNoVolumeCheck) {
  // At installed build 7278 no volume check runs at all, so a 1 MiB volume does not matter.
  Config().version = SystemVersion("7278");
  Config().volumes = {Vol("/volume1", 1 * zsim::MiB)};
  InstalledSystem("7278");
  SetPatch({.packageKb = 100 * 1024});
  Boot();
  EXPECT_EQ(0, Check(1));
  EXPECT_FALSE(Sim().SyslogContains("CheckPackageSize"));
}

TEST_F(PreUpdateNet, InstalledSystemIsCheckedAndRootUnmounted) {
  // The installed 9000 on disk is compared with the patch's 8451 and refused with 10, even though
  // the running system is 7321.
  InstalledSystem("9000");  // newer than the patch's 8451
  SetPatch({});
  Boot();
  EXPECT_EQ(10, Check(1));
  EXPECT_TRUE(Sim().SyslogContains("orgBuildNumber = 9000, newBuildNumber=8451"));
  EXPECT_FALSE(RootMounted());
}

TEST_F(PreUpdateNet, InstalledSameBuildPassesOnDisk) {
  InstalledSystem("8451");
  SetPatch({});
  Boot();
  EXPECT_EQ(0, Check(1));
  // The log line shows the version read from disk (6.0.8451), which proves the check used the
  // installed system.
  EXPECT_NE(std::string::npos, zsim::ReadFile("/var/log/zetoupdate.log")
                                   .value_or("")
                                   .find("\tUpgrade from version 6.0.8451 to version 6.2.8451\n"));
  EXPECT_FALSE(RootMounted());
}

TEST_F(PreUpdateNet, DiskWithoutVersionFilePasses) {
  // With no VERSION file on md0, the version comparison is skipped, and the model file alone is
  // enough to pass.
  Config().md0.fs.files["etc.defaults/zetoinfo.conf"] = zsim::KeyValueText({{"unique", kUnique}});
  SetPatch({});
  Boot();
  EXPECT_EQ(0, Check(1));
  EXPECT_FALSE(RootMounted());
}

TEST_F(PreUpdateNet, UnmountableRootGivesFive) {
  // An unformatted md0 cannot be mounted, which gives 5.
  Config().md0.fs = {.type = "", .files = {}};  // unformatted
  SetPatch({});
  Boot();
  EXPECT_EQ(5, Check(1));
  EXPECT_TRUE(Sim().SyslogContains("fail to mount root partition at /tmpRoot"));
  EXPECT_FALSE(RootMounted());
}

TEST_F(PreUpdateNet, EarlyFailureStillUnmountsRoot) {
  InstalledSystem("8000");
  Boot();  // no patch VERSION
  // The root is mounted before the check runs. Even when the check fails early with 7 because the
  // patch has no VERSION, it leaves /tmpRoot unmounted.
  zsim::MakeDirs("/tmpRoot");
  ASSERT_EQ(0, mount("/dev/md0", "/tmpRoot", "ext2", 0, nullptr));
  ASSERT_TRUE(RootMounted());
  EXPECT_EQ(7, Check(1));
  EXPECT_FALSE(RootMounted());
}

}  // namespace
