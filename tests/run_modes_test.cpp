// The single-purpose run modes of the updater program on the simulated
// appliance: -f, -b, -d, -a and -k with their exit statuses, what each leaves
// on the partitions, and that none writes a progress record.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace {

// Run passes this to every run, so the updater starts in the patch directory by default, or in "/"
// when a test gives the directory only as an argument.
zsim::RunOptions Cwd(const std::string& dir) {
  zsim::RunOptions o;
  o.cwd = dir;
  return o;
}

using zfix::kPatchDir;
using zfix::kUnique;
using zfix::kUpdater;

// Builds the key-values of a system VERSION file: buildphase is always "0" and productversion is
// "major.minor". For example, ("6", "2", "15152") gives productversion 6.2 with buildnumber 15152.
zsim::KeyValues SystemVersion(const std::string& major, const std::string& minor, const std::string& build) {
  return {{"majorversion", major},
          {"minorversion", minor},
          {"buildphase", "0"},
          {"productversion", major + "." + minor},
          {"buildnumber", build}};
}

// Builds the text of a patch VERSION file with minor fixed at 2 and small extract sizes.
// withUnique false leaves the unique key out, which the NoUnique case below relies on. major "1"
// gives the MajorBelow2 case.
std::string PatchVersion(const std::string& build, const std::string& major = "6", bool withUnique = true) {
  zsim::KeyValues kv = {{"majorversion", major},
                        {"minorversion", "2"},
                        {"buildphase", "0"},
                        {"productversion", major + ".2"},
                        {"buildnumber", build},
                        {"extractsize", "1000"},
                        {"packageextractsize", "1000"},
                        {"indexdbextractsize", "10"},
                        {"zetohdpackimgextractsize", "10"}};
  if (withUnique) kv["unique"] = kUnique;
  return zsim::KeyValueText(kv);
}

// By default the appliance runs 6.2-15152 and holds one patch at kPatchDir with VERSION 6.2-15217,
// so the patch is a newer build for the same unique. Subclasses change Config() after calling this
// SetUp and before Boot().
class RunMode : public zsim::ApplianceTest {
 protected:
  void SetUp() override {
    Config().defaultsInfo = {{"unique", kUnique}};
    Config().version = SystemVersion("6", "2", "15152");
    zsim::PatchSpec patch;
    patch.path = kPatchDir;
    patch.files["VERSION"] = {PatchVersion("15217")};
    Config().patches = {patch};
  }
  // Valid only after SetUp has set exactly one patch; tests edit it before Boot() so the change
  // reaches the simulated appliance.
  zsim::PatchSpec& Patch() { return Config().patches[0]; }

  // Puts the updater path in front of args. Each run must end by itself, without a timeout or a
  // signal, so that exitCode is a real exit status.
  zsim::RunResult Run(const std::vector<std::string>& args, const std::string& cwd = kPatchDir) {
    std::vector<std::string> argv = {kUpdater};
    argv.insert(argv.end(), args.begin(), args.end());
    zsim::RunResult r = Sim().Run(argv, Cwd(cwd));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.signal);
    return r;
  }

  // What every mode leaves: no progress record, the boot lock free, nothing
  // of its own mounted.
  void ExpectCleanEnd() {
    EXPECT_FALSE(zsim::Exists("/tmp/update.progress"));
    EXPECT_EQ(0, Sim().InstallFlagCount());
    EXPECT_FALSE(Sim().MountedAt("/tmp/bootmnt").has_value());
    EXPECT_FALSE(Sim().MountedAt("/tmpRoot").has_value());
  }
};

// ---- -f: factory partition ----

TEST_F(RunMode, FactoryDirectoryThatDoesNotExistEndsWith3) {
  // The directory passed to -f does not exist; the syslog line carries errno 2 from the failed
  // chdir.
  Boot();
  zsim::RunResult r = Run({"-f", "/volume1/none"});
  EXPECT_EQ(3, r.exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to chdir, errno = 2, No such file or directory"));
  ExpectCleanEnd();
}

TEST_F(RunMode, FactoryNothingDueEndsWith0AndLeavesThePartition) {
  // The system is 6.2 and the patch carries no boot loader, so nothing is due. Partition 1 must
  // compare equal, file for file, before and after the run.
  Config().factory.files = {{"GRUB_VER", "GRUB_VERSION=4\n"}};
  Boot();
  const zsim::FileMap before = Sim().BootFiles(1);
  // Runs from "/" so the patch can be reached only through the -f argument.
  zsim::RunResult r = Run({"-f", kPatchDir}, "/");
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(before, Sim().BootFiles(1));
  ExpectCleanEnd();
}

class FactoryMode : public RunMode {
 protected:
  void SetUp() override {
    RunMode::SetUp();
    Config().version = SystemVersion("6", "0", "5598");  // GRUB is due
    // The 64 KiB loader and its manifest line describe the same bytes, so the installed copy
    // verifies.
    Patch().files["ZetoBootLoader.efi"] = {kLoader};
    Patch().files["GRUB_VER"] = {"GRUB_VERSION=5\n"};
    Patch().files["checksum.zeto"] = {zfix::ManifestLine("ZetoBootLoader.efi", kLoader)};
  }
  // A member initializer runs at construction, before SetUp uses kLoader.
  const std::string kLoader = std::string(64 * 1024, 'G');
};

TEST_F(FactoryMode, DueBootLoaderIsInstalledAndVerified) {
  Boot();
  zsim::RunResult r = Run({"-f", kPatchDir}, "/");
  EXPECT_EQ(0, r.exitCode);
  zsim::FileMap f = Sim().BootFiles(1);
  EXPECT_EQ(kLoader, f["EFI/boot/ZetoBootLoader.efi"]);
  EXPECT_NE(std::string::npos, f["EFI/boot/checksum.zeto"].find("ZetoBootLoader.efi"));
  ExpectCleanEnd();
}

TEST_F(FactoryMode, MissingManifestLineEndsWithTheUpgradesNegativeAnswer) {
  // An empty manifest holds no line for the loader.
  Patch().files["checksum.zeto"] = {""};
  Boot();
  zsim::RunResult r = Run({"-f", kPatchDir}, "/");
  EXPECT_EQ(255, r.exitCode);  // -1 of the last attempt
  EXPECT_EQ(0u, Sim().BootFiles(1).count("EFI/boot/ZetoBootLoader.efi"));
  ExpectCleanEnd();
}

TEST_F(FactoryMode, FailedVerificationEndsWith21) {
  // The line describes other bytes than the file that gets installed.
  Patch().files["checksum.zeto"] = {zfix::ManifestLine("ZetoBootLoader.efi", std::string(64 * 1024, 'X'))};
  Boot();
  zsim::RunResult r = Run({"-f", kPatchDir}, "/");
  EXPECT_EQ(21, r.exitCode);
  ExpectCleanEnd();
}

// ---- -b: BIOS ----

class BiosMode : public RunMode {
 protected:
  void SetUp() override {
    RunMode::SetUp();
    Config().version = SystemVersion("6", "0", "3000");  // below both limits
    Config().info = {{"enableRCPower", "yes"}};
    // At 6.0-3000 the BIOS is due, so this ROM is expected on boot partition 2.
    Patch().files["bios.ROM"] = {Rom(256 * 1024)};
  }
  static std::string Rom(std::size_t n) {
    std::string rom(n, '\0');
    // Byte i is (i * 7 + 3) truncated to char, giving bytes 3, 10, 17, and so on. The pattern is
    // the same on every call, so a test compares against a second Rom(n). Because it is not
    // zero-filled, a zeroed or truncated copy would differ.
    for (std::size_t i = 0; i < n; ++i) rom[i] = static_cast<char>(i * 7 + 3);
    return rom;
  }
};

TEST_F(BiosMode, DirectoryThatDoesNotExistEndsWith3) {
  Boot();
  zsim::RunResult r = Run({"-b", "/volume1/none"});
  EXPECT_EQ(3, r.exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to chdir, errno = 2, No such file or directory"));
  EXPECT_EQ(0u, Sim().BootFiles(2).count("bios.ROM"));
  ExpectCleanEnd();
}

TEST_F(BiosMode, NewRomIsPlacedOnTheBootPartition) {
  Boot();
  zsim::RunResult r = Run({"-b", kPatchDir}, "/");
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(Rom(256 * 1024), Sim().BootFiles(2)["bios.ROM"]);
  ExpectCleanEnd();
}

TEST_F(BiosMode, UpToDateBiosEndsWith0WithoutARom) {
  // At 6.0-3761 the BIOS counts as current, so no ROM is needed and none is placed.
  Config().version = SystemVersion("6", "0", "3761");
  Boot();
  zsim::RunResult r = Run({"-b", kPatchDir}, "/");
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(0u, Sim().BootFiles(2).count("bios.ROM"));
  ExpectCleanEnd();
}

TEST_F(BiosMode, MissingRomEndsWith21AfterTheRollback) {
  Patch().files.erase("bios.ROM");
  // This marker must be gone after the rollback, which needs the enableRCPower setting from SetUp.
  Config().files["/var/.updater_enable_rcpower"] = {""};
  Boot();
  zsim::RunResult r = Run({"-b", kPatchDir}, "/");
  EXPECT_EQ(21, r.exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to upgrade BIOS"));
  EXPECT_FALSE(Sim().SyslogContains("fail to rollback bios"));
  EXPECT_FALSE(zsim::Exists("/var/.updater_enable_rcpower"));
  ExpectCleanEnd();
}

TEST_F(BiosMode, FailedRollbackIsLoggedAndStillEndsWith21) {
  Patch().files.erase("bios.ROM");
  Config().info.clear();  // no RC power setting: the rollback cannot run
  Boot();
  zsim::RunResult r = Run({"-b", kPatchDir}, "/");
  EXPECT_EQ(21, r.exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to upgrade BIOS"));
  EXPECT_TRUE(Sim().SyslogContains("fail to rollback bios"));
  ExpectCleanEnd();
}

TEST_F(BiosMode, RomThatDoesNotFitFailsAndLeavesNoPartialRom) {
  // A 4 MiB ROM cannot fit on a 2 MiB boot partition. The copy fails and must leave no part of the
  // ROM behind.
  Config().boot.sizeBytes = 2 * zsim::MiB;
  Patch().files["bios.ROM"] = {Rom(4 * zsim::MiB)};
  Boot();
  zsim::RunResult r = Run({"-b", kPatchDir}, "/");
  EXPECT_EQ(21, r.exitCode);
  EXPECT_TRUE(Sim().SyslogContains("Failed to move bios rom"));
  EXPECT_TRUE(Sim().SyslogContains("fail to upgrade BIOS"));
  EXPECT_EQ(0u, Sim().BootFiles(2).count("bios.ROM"));
  ExpectCleanEnd();
}

// ---- -d: on-disk check (network install) ----

class OnDiskMode : public RunMode {
 protected:
  void SetUp() override {
    RunMode::SetUp();
    // In -d mode the system root is mounted from /dev/md0 at /tmpRoot. By default md0 is an empty
    // 32 MiB ext4 disk, that is, a disk with no installed system.
    Config().initrd = false;
    Config().defaultsInfo["supportraid"] = "yes";  // system root on /dev/md0
    Config().md0.present = true;
    Config().md0.sizeBytes = 32 * zsim::MiB;
    Config().md0.fs = {.type = "ext4", .files = {}};
  }
  // Writes an installed 6.0 system with the same unique onto md0; call it before Boot() so the
  // disk holds the files.
  void InstalledSystem(const std::string& build) {
    Config().md0.fs.files = {{"etc.defaults/VERSION", zsim::KeyValueText(SystemVersion("6", "0", build))},
                             {"etc.defaults/zetoinfo.conf", zsim::KeyValueText({{"unique", kUnique}})}};
  }
};

TEST_F(OnDiskMode, RootThatCannotBeMountedEndsWith5) {
  // Without md0 the root mount fails, and the run ends with 5.
  Config().md0.present = false;
  Boot();
  zsim::RunResult r = Run({"-d", kPatchDir});
  EXPECT_EQ(5, r.exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to mount root partition at /tmpRoot"));
  ExpectCleanEnd();
}

TEST_F(OnDiskMode, DiskWithoutInstalledSystemEndsWith0) {
  Boot();
  zsim::RunResult r = Run({"-d", kPatchDir});
  EXPECT_EQ(0, r.exitCode);
  ExpectCleanEnd();
}

TEST_F(OnDiskMode, SameBuildIsAllowedAndLogged) {
  // The installed build equals the patch build, 15217. The log line shows that -d accepts the same
  // build and records the move from 6.0 to 6.2.
  InstalledSystem("15217");
  Boot();
  zsim::RunResult r = Run({"-d", kPatchDir});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_NE(std::string::npos, zsim::ReadFile("/var/log/zetoupdate.log")
                                   .value_or("")
                                   .find("\tUpgrade from version 6.0.15217 to version 6.2.15217\n"));
  ExpectCleanEnd();
}

struct OnDiskCase {
  const char* name;
  std::string patchVersion;  // empty: no VERSION file
  int exitCode;
};

void PrintTo(const OnDiskCase& c, std::ostream* os) { *os << c.name; }

class OnDiskRefusal : public OnDiskMode, public ::testing::WithParamInterface<OnDiskCase> {};

// Each refusal must still unmount /tmpRoot and free the boot lock, which is what ExpectCleanEnd
// checks.
TEST_P(OnDiskRefusal, EndsWithTheErrorNumberAndUnmounts) {
  InstalledSystem("15217");
  if (GetParam().patchVersion.empty()) {
    Patch().files.erase("VERSION");
  } else {
    Patch().files["VERSION"] = {GetParam().patchVersion};
  }
  Boot();
  zsim::RunResult r = Run({"-d", kPatchDir});
  EXPECT_EQ(GetParam().exitCode, r.exitCode);
  ExpectCleanEnd();
}

// Against the installed 6.0-15217: build 15216 is not newer, giving 10. No VERSION file gives 7.
// No unique key gives 9. Major 1 gives 13. The name lambda turns each case into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, OnDiskRefusal,
                         ::testing::Values(OnDiskCase{"NotNewer", PatchVersion("15216"), 10},
                                           OnDiskCase{"NoVersionFile", "", 7},
                                           OnDiskCase{"NoUnique", PatchVersion("15300", "6", false), 9},
                                           OnDiskCase{"MajorBelow2", PatchVersion("15300", "1"), 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- -a: recover check ----

class RecoverMode : public RunMode {
 protected:
  // -a is given /recover and verifies the images under /recover/.zeto/patch against the
  // checksum.zeto there.
  static constexpr char kRecoverPatch[] = "/recover/.zeto/patch";
  void SetUp() override {
    RunMode::SetUp();
    // Two images of 300 KiB and 500 KiB, with one manifest that covers both; a complete set
    // verifies.
    const std::string zImage = zfix::RandomBytes(300 * 1024, 1);
    const std::string rd = zfix::RandomBytes(500 * 1024, 2);
    Config().files[std::string(kRecoverPatch) + "/zImage"] = {zImage};
    Config().files[std::string(kRecoverPatch) + "/rd.gz"] = {rd};
    Config().files[std::string(kRecoverPatch) + "/checksum.zeto"] = {zfix::ManifestLine("zImage", zImage) +
                                                                     zfix::ManifestLine("rd.gz", rd)};
  }
};

TEST_F(RecoverMode, CompleteSetEndsWith0) {
  Boot();
  EXPECT_EQ(0, Run({"-a", "/recover"}).exitCode);
  ExpectCleanEnd();
}

TEST_F(RecoverMode, MissingImageEndsWith255) {
  Boot();
  // Removing rd.gz after Boot() leaves its manifest line without a file.
  zsim::RemoveAll(std::string(kRecoverPatch) + "/rd.gz");
  EXPECT_EQ(255, Run({"-a", "/recover"}).exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to verify recover patch at /recover/.zeto/patch"));
  ExpectCleanEnd();
}

TEST_F(RecoverMode, ChangedImageEndsWith255) {
  Boot();
  std::string image = zsim::ReadFile(std::string(kRecoverPatch) + "/zImage").value();
  // Flipping one bit in the middle keeps the size the same. Only the checksum comparison can catch
  // the change.
  image[image.size() / 2] ^= 0x01;
  zsim::WriteFile(std::string(kRecoverPatch) + "/zImage", image);
  EXPECT_EQ(255, Run({"-a", "/recover"}).exitCode);
  EXPECT_TRUE(Sim().SyslogContains("fail to verify recover patch at /recover/.zeto/patch"));
}

// ---- -k: version hooks ----

TEST_F(RunMode, HooksOfThisReleaseEndWith0) {
  Boot();
  // Both hooks of this release run, pre and then post, and each ends with 0.
  EXPECT_EQ(0, Run({"-k", "pre"}).exitCode);
  EXPECT_EQ(0, Run({"-k", "post"}).exitCode);
  ExpectCleanEnd();
}

}  // namespace
