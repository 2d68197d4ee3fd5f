// The factory partition upgrade on the simulated appliance: the threshold
// rules at their edges, the manifests written, the five attempts and the
// group-update flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "boot/boot_factory.h"
#include "boot/boot_lock.h"
#include "boot_scenario_util.h"
#include "sim/sim.h"
#include "updater/updater_settings.h"

namespace {

using boottest::ManifestLine;

// The '@' in the path is kept so the upgrade code is exercised with it in every file path.
constexpr char kPatch[] = "/volume1/upd@te";

// Expected install-flag bytes are n copies of "10", one per pass over the factory partition.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// By default the patch carries the boot loader with GRUB_VERSION 4 against 3 on the factory
// partition, at build 7000, with neither top-level file.
struct FactorySetup {
  int build = 7000;
  std::string hw = "BX1019+\n";
  std::optional<std::string> installedGrub = "3";  // GRUB_VERSION on the factory partition
  std::optional<std::string> newGrub = "4";         // GRUB_VERSION of the patch
  bool grubFile = true, startupFile = false, fvFile = false;
  // Names whose lines go into the patch's manifest; "bad:<name>" writes a
  // line whose checksum does not match.
  std::vector<std::string> lines = {"ZetoBootLoader.efi", "startup.nsh", "FvUpdateSpi.efi"};
};

// The factory partition always starts with the same old boot loader, manifests and startup.nsh, so
// each test can compare against these texts. GRUB_VER files are added only when their version is
// set.
zsim::ApplianceConfig MakeConfig(const FactorySetup& s) {
  zsim::ApplianceConfig c;
  c.version = {{"majorversion", "6"}, {"minorversion", "1"}, {"buildnumber", std::to_string(s.build)}};
  c.hwVersion = s.hw;
  c.factory.files = {{"EFI/boot/ZetoBootLoader.efi", "old boot loader"},
                        {"EFI/boot/checksum.zeto", "old efi lines\n"},
                        {"startup.nsh", "old script"},
                        {"checksum.zeto", "old top lines\n"}};
  if (s.installedGrub) c.factory.files["GRUB_VER"] = "GRUB_VERSION=" + *s.installedGrub + "\n";
  zsim::PatchSpec p;
  p.path = kPatch;
  p.withUpdater = false;
  if (s.grubFile) p.files["ZetoBootLoader.efi"] = zsim::FileSpec{"new boot loader " + std::string(500, 'g')};
  if (s.startupFile) p.files["startup.nsh"] = zsim::FileSpec{"fs0:\\EFI\\boot\\bootx64.efi\n"};
  if (s.fvFile) p.files["FvUpdateSpi.efi"] = zsim::FileSpec{"flash updater " + std::string(300, 'f')};
  if (s.newGrub) p.files["GRUB_VER"] = zsim::FileSpec{"GRUB_VERSION=" + *s.newGrub + "\n"};
  c.patches.push_back(p);
  return c;
}

// After boot: the patch manifest, then into the patch directory.
void Enter(const FactorySetup& s) {
  std::string manifest;
  // The loop takes each name by value because a "bad:" prefix is stripped from it in place.
  for (std::string n : s.lines) {
    // rfind from position 0 is a prefix test.
    bool bad = n.rfind("bad:", 0) == 0;
    if (bad) n = n.substr(4);
    // A name whose file is not in the patch gets no line, so the default list fits every setup.
    if (!zsim::Exists(std::string(kPatch) + "/" + n)) continue;
    std::string line = ManifestLine(kPatch, n);
    if (bad) line = "1" + line;  // checksum field no longer what the tool prints
    manifest += line;
  }
  zsim::WriteFile(std::string(kPatch) + "/checksum.zeto", manifest);
  // UPDTBootLoaderUpgrade and UPDTFactoryUpgrade take no patch path, and the tests call them with
  // the patch directory as the working directory.
  ASSERT_EQ(0, chdir(kPatch));
}

std::string PatchLine(const std::string& name) {
  const std::string m = *zsim::ReadFile(std::string(kPatch) + "/checksum.zeto");
  // Searching " name " with spaces on both sides matches the name field only, not a longer name
  // containing it. The whole line is returned with its newline, or "" when there is none.
  size_t pos = m.find(" " + name + " ");
  if (pos == std::string::npos) return "";
  size_t start = m.rfind('\n', pos);
  start = start == std::string::npos ? 0 : start + 1;
  return m.substr(start, m.find('\n', pos) - start + 1);
}

// Bit 1 is the boot loader with its EFI manifest and GRUB_VER, bit 2 startup.nsh and bit 4
// FvUpdateSpi.efi, as the checks below read them. The rows pair the builds on each side of each
// threshold: 5598/5599, 2215/2216 and 3760/3761.
TEST(FactoryRules, MaskAtTheEdges) {
  struct Row {
    const char* what;
    FactorySetup s;
    int mask;
  };
  // S starts from the default setup, sets the build and lets the row's lambda change the rest.
  auto S = [](int build, auto&& tweak) {
    FactorySetup s;
    s.build = build;
    tweak(s);
    return s;
  };
  const Row rows[] = {
      {"B 5598, versions equal: GRUB anyway", S(5598, [](FactorySetup& s) { s.installedGrub = "4"; }), 1},
      {"B 5599, installed 3 new 4", S(5599, [](FactorySetup&) {}), 1},
      {"B 5599, installed 4 new 4", S(5599, [](FactorySetup& s) { s.installedGrub = "4"; }), 0},
      {"B 5599, no GRUB_VER on the partition", S(5599, [](FactorySetup& s) { s.installedGrub.reset(); }), 0},
      {"B 5599, new version 100", S(5599, [](FactorySetup& s) { s.newGrub = "100"; }), 0},
      {"B 5599, new version 0", S(5599, [](FactorySetup& s) { s.newGrub = "0"; }), 0},
      {"B 5598, new version 0", S(5598, [](FactorySetup& s) { s.newGrub = "0"; }), 1},
      {"startup B 2215", S(2215, [](FactorySetup& s) { s.startupFile = true; }), 3},
      {"startup B 2216", S(2216, [](FactorySetup& s) { s.startupFile = true; }), 1},
      {"flash updater AX310rp+ B 3760",
       S(3760, [](FactorySetup& s) { s.fvFile = true; s.hw = "AX310rp+-j3\n"; }), 5},
      {"flash updater AX310rp+ B 3761",
       S(3761, [](FactorySetup& s) { s.fvFile = true; s.hw = "AX310rp+\n"; }), 1},
      {"flash updater on another model", S(3760, [](FactorySetup& s) { s.fvFile = true; }), 1},
      {"both top files, B 6000",
       S(6000, [](FactorySetup& s) { s.startupFile = s.fvFile = true; s.hw = "AX620+\n"; s.installedGrub = "4"; }), 0},
      {"both top files, B 2000",
       S(2000, [](FactorySetup& s) { s.startupFile = s.fvFile = true; s.hw = "AX620+\n"; s.installedGrub = "4"; }), 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh Appliance per row, so no row sees another's partitions, syslog or flags.
    zsim::Appliance sim(MakeConfig(r.s));
    Enter(r.s);
    EXPECT_EQ(r.mask, UPDTBootLoaderUpgrade());
    // Verification needs the factory partition mounted and is skipped when nothing was upgraded.
    if (r.mask > 0) {
      ASSERT_EQ(0, ZETOFactoryMount());
      EXPECT_EQ(0, ZETOFactoryVerifyPatch(r.mask));
      ZETOFactoryUnmount();
    }
    // BootFiles(1) holds the factory partition, whose file names are those seeded in MakeConfig.
    zsim::FileMap f = sim.BootFiles(1);
    if (r.mask & 1) {
      EXPECT_EQ(*zsim::ReadFile(std::string(kPatch) + "/ZetoBootLoader.efi"), f["EFI/boot/ZetoBootLoader.efi"]);
      EXPECT_EQ(PatchLine("ZetoBootLoader.efi"), f["EFI/boot/checksum.zeto"]);
      EXPECT_EQ(*zsim::ReadFile(std::string(kPatch) + "/GRUB_VER"), f["GRUB_VER"]);
    } else {
      EXPECT_EQ("old boot loader", f["EFI/boot/ZetoBootLoader.efi"]);
    }
    // The top manifest keeps its old text unless bit 2 or bit 4 is set. It then holds only the new
    // lines, with startup.nsh first when both bits are set.
    std::string top = "old top lines\n";
    if (r.mask & 2) top = PatchLine("startup.nsh");
    if (r.mask & 4) top = (r.mask & 2 ? top : "") + PatchLine("FvUpdateSpi.efi");
    EXPECT_EQ(top, f["checksum.zeto"]);
    if (!r.s.installedGrub) {
      EXPECT_EQ("GRUB_VERSION=4\n", f["GRUB_VER"]);  // seeded from the patch
    }
    // After every row the lock semaphore is back at 1, the install flag is gone and the boot mount
    // point is free.
    EXPECT_EQ(1, boottest::SemValue());
    EXPECT_EQ(0, sim.InstallFlagCount());
    EXPECT_FALSE(sim.MountedAt(ZETO_BOOT_MNT).has_value());
    // Leaving the patch directory, which the next row's appliance recreates.
    ASSERT_EQ(0, chdir("/"));
  }
}

class Factory : public boottest::BootScenario {
 protected:
  void Start(const FactorySetup& s) {
    // The config must be set before Boot, and the manifest written after it, inside the booted
    // appliance.
    Config() = MakeConfig(s);
    Boot();
    Enter(s);
  }
};

TEST_F(Factory, NothingDueMountsOnceWithoutBootLoader) {
  FactorySetup s;
  s.build = 9000;
  s.grubFile = false;
  Start(s);
  int flag = -1;
  EXPECT_EQ(0, UPDTFactoryUpgrade(&flag));
  EXPECT_EQ(0, flag);
  // A single pass: the version probe finds nothing to upgrade.
  EXPECT_EQ("10", Sim().InstallFlagBytes());
  ExpectBootLockFree();
}

TEST_F(Factory, NothingDueMountsTwiceWithBootLoader) {
  FactorySetup s;
  s.build = 9000;
  s.installedGrub = "4";
  Start(s);
  int flag = -1;
  EXPECT_EQ(0, UPDTFactoryUpgrade(&flag));
  // Two passes even though nothing is due, as the patch carries the boot loader.
  EXPECT_EQ("1010", Sim().InstallFlagBytes());
  ExpectBootLockFree();
}

TEST_F(Factory, UpgradeIsVerified) {
  FactorySetup s;
  s.build = 2000;
  s.startupFile = true;
  Start(s);
  int flag = -1;
  EXPECT_EQ(0, UPDTFactoryUpgrade(&flag));
  EXPECT_EQ(0, flag);
  // version probe, upgrade, verification
  EXPECT_EQ(Repeat("10", 3), Sim().InstallFlagBytes());
  EXPECT_EQ(PatchLine("startup.nsh"), Sim().BootFiles(1)["checksum.zeto"]);
  ExpectBootLockFree();
}

TEST_F(Factory, MissingLineFailsAllFiveAttempts) {
  FactorySetup s;
  // With no boot loader file in the patch, its manifest has no line for it. Each of the five
  // attempts fails at reading the checksum, one pass each, and the old boot loader stays.
  s.build = 5000;  // GRUB due even without the boot loader in the patch
  s.grubFile = false;
  Start(s);
  Sim().ClearSyslog();
  int flag = -1;
  EXPECT_EQ(-1, UPDTFactoryUpgrade(&flag));
  EXPECT_EQ(0, flag);
  EXPECT_TRUE(Sim().SyslogContains("Failed to get checksum, Error[1]"));
  EXPECT_TRUE(Sim().SyslogContains("failed to update factory partition, retry 4"));
  EXPECT_EQ(Repeat("10", 5), Sim().InstallFlagBytes());
  EXPECT_EQ("old boot loader", Sim().BootFiles(1)["EFI/boot/ZetoBootLoader.efi"]);
  ExpectBootLockFree();
}

TEST_F(Factory, FailedVerificationIsRetriedFiveTimes) {
  FactorySetup s;
  s.build = 2000;
  s.startupFile = true;
  s.lines = {"ZetoBootLoader.efi", "bad:startup.nsh"};
  Start(s);
  Sim().ClearSyslog();
  int flag = -1;
  // Five attempts of three passes each give the fifteen pairs of flag bytes below.
  EXPECT_EQ(21, UPDTFactoryUpgrade(&flag));
  EXPECT_EQ(0, flag);
  EXPECT_TRUE(Sim().SyslogContains("failed to verify images, retry 4"));
  EXPECT_EQ(Repeat("10", 15), Sim().InstallFlagBytes());
  ExpectBootLockFree();
}

TEST_F(Factory, GroupUpdateGivesUpAfterOneFailedVerification) {
  // With group update set, a single failed verification ends the upgrade and sets the flag to 1,
  // so only one attempt's three passes are recorded.
  g_updtSettings.blGroupUpdate = true;
  FactorySetup s;
  s.build = 2000;
  s.startupFile = true;
  s.lines = {"ZetoBootLoader.efi", "bad:startup.nsh"};
  Start(s);
  int flag = -1;
  EXPECT_EQ(21, UPDTFactoryUpgrade(&flag));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(Repeat("10", 3), Sim().InstallFlagBytes());
  ExpectBootLockFree();
}

TEST_F(Factory, BusyFactoryPartitionChangesNothing) {
  FactorySetup s;
  s.build = 2000;
  Start(s);
  // The exclusive hold makes the factory mount fail. The hold is released before the partition is
  // read back to show nothing changed.
  zsim::DeviceHold hold = Sim().HoldDeviceExclusive(ZETO_FACTORY_DEV);
  int flag = -1;
  EXPECT_EQ(0, UPDTFactoryUpgrade(&flag));  // nothing possible: the update goes on
  EXPECT_TRUE(Sim().SyslogContains("Failed to mount factory partition"));
  hold.Release();
  EXPECT_EQ("old boot loader", Sim().BootFiles(1)["EFI/boot/ZetoBootLoader.efi"]);
  ExpectBootLockFree();
}

TEST_F(Factory, HardwareVersionIsCutAtJ) {
  FactorySetup s;
  // VLIBCHwVersionGet returns the text before "-j", without the newline. An empty file or a null
  // buffer gives -1.
  s.hw = "AX620rp+-j42\n";
  Start(s);
  char buf[32];
  ASSERT_EQ(0, VLIBCHwVersionGet(buf, sizeof buf));
  EXPECT_STREQ("AX620rp+", buf);
  zsim::WriteFile(ZETO_HW_VERSION_FILE, "");
  EXPECT_EQ(-1, VLIBCHwVersionGet(buf, sizeof buf));
  EXPECT_EQ(-1, VLIBCHwVersionGet(nullptr, 32));
}

}  // namespace
