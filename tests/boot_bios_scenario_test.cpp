// BIOS upgrade and rollback on the simulated appliance: the ROM for the
// board, the build limits, RC power over the BIOS device and the serial line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "boot/boot_bios.h"
#include "boot/boot_lock.h"
#include "boot/external/external_hw_revision_get.h"
#include "boot_scenario_util.h"
#include "sim/sim.h"

namespace {

// Each test changes into this patch directory before the BIOS calls and back to "/" afterwards.
constexpr char kPatch[] = "/volume1/upd@te";
// The two ROMs have different bytes, so the bios.ROM on the boot partition shows which one was
// placed.
const std::string kRom1 = "first revision ROM " + std::string(4096, '1');
const std::string kRom2 = "second revision ROM " + std::string(4096, '2');

// With the defaults, build 3000 with query answer 1 is due an upgrade. A nullopt revision means no
// revision file, and a nullopt rcPower means no RC power setting at all.
struct BiosSetup {
  int build = 3000;
  int query = 1;
  std::string hw = "BX1019+\n";
  std::optional<std::string> revision = std::string("");
  bool rom1 = true, rom2 = false;
  std::optional<std::string> rcPower = std::string("no");
  bool uart2 = false;
  bool marker = false;
  bool romOnBoot = false;
  std::string romOnBootBytes = "placed ROM";
};

zsim::ApplianceConfig MakeConfig(const BiosSetup& s) {
  zsim::ApplianceConfig c;
  c.version = {{"majorversion", "6"}, {"minorversion", "1"}, {"buildnumber", std::to_string(s.build)}};
  c.biosModel = s.query;
  c.hwVersion = s.hw;
  c.hwRevision = s.revision;
  // An unset rcPower leaves the key out of the settings entirely, which is different from "no".
  if (s.rcPower) c.info[ZETO_RCPOWER_KEY] = *s.rcPower;
  if (s.uart2) c.defaultsInfo["supportuart2"] = "yes";
  if (s.marker) c.files[ZETO_RCPOWER_MARKER] = zsim::FileSpec{""};
  // The boot partition always holds a kernel image. It holds a bios.ROM only when romOnBoot asks
  // for one.
  c.boot.files = {{"zImage", "kernel"}};
  if (s.romOnBoot) c.boot.files["bios.ROM"] = s.romOnBootBytes;
  zsim::PatchSpec p;
  p.path = kPatch;
  p.withUpdater = false;
  if (s.rom1) p.files["bios.ROM"] = zsim::FileSpec{kRom1};
  if (s.rom2) p.files["bios_r2.ROM"] = zsim::FileSpec{kRom2};
  c.patches.push_back(p);
  return c;
}

// Counts the records sent with this command code. Each one must also carry zero length and 128
// zero data bytes, because RC power commands send no payload.
int CommandRecords(zsim::Appliance& sim, int64_t code) {
  int n = 0;
  for (const zsim::BiosRecord& r : sim.BiosRecords()) {
    if (r.command == code) {
      ++n;
      EXPECT_EQ(0, r.length);
      EXPECT_EQ(std::string(128, '\0'), r.data);
    }
  }
  return n;
}

// Answer, ROM placed, RC power on sent, marker left, for the decision inputs.
TEST(BiosUpgradeRules, Table) {
  // "answer" is what UPDTBiosUpgrade returns: 1 placed a ROM, 0 means none is due, -1 is an error.
  struct Row {
    const char* what;
    BiosSetup s;
    int answer;
    const std::string* rom;  // on the boot partition afterwards, null: none
    bool rcOn;
  };
  // Sets the build and query answer, then applies one extra tweak to the defaults.
  auto S = [](int build, int query, auto&& tweak) {
    BiosSetup s;
    s.build = build;
    s.query = query;
    tweak(s);
    return s;
  };
  auto none = [](BiosSetup&) {};
  // The rows show the build limits. With query 2 the build must be 2655 or lower (2656 answers 0).
  // With query 1 it must be 3760 or lower. RC power is switched on only in rows whose setting is
  // "no" and whose query is 1.
  const Row rows[] = {
      {"query 2, B 2655", S(2655, 2, none), 1, &kRom1, false},
      {"query 2, B 2656", S(2656, 2, none), 0, nullptr, false},
      {"query 1, B 3760, RC power off in the settings", S(3760, 1, none), 1, &kRom1, true},
      {"query 1, B 3760, RC power on in the settings",
       S(3760, 1, [](BiosSetup& s) { s.rcPower = "yes"; }), 1, &kRom1, false},
      {"query 1, B 3760, no RC power setting",
       S(3760, 1, [](BiosSetup& s) { s.rcPower.reset(); }), 1, &kRom1, false},
      {"query 1, B 3761", S(3761, 1, none), 0, nullptr, false},
      {"BX840+, query 2, B 3000", S(3000, 2, [](BiosSetup& s) { s.hw = "BX840+\n"; }), 1, &kRom1, false},
      {"revision r2 with bios_r2.ROM",
       S(3000, 1, [](BiosSetup& s) { s.revision = "r2\n"; s.rom2 = true; }), 1, &kRom2, true},
      {"revision r2 without bios_r2.ROM", S(3000, 1, [](BiosSetup& s) { s.revision = "r2\n"; }), -1,
       nullptr, false},
      {"no revision file", S(3000, 1, [](BiosSetup& s) { s.revision.reset(); s.rom2 = true; }), 1, &kRom1,
       true},
      {"no ROM at all", S(3000, 1, [](BiosSetup& s) { s.rom1 = false; }), -1, nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a fresh appliance, so records, markers and boot files never carry over between
    // rows.
    zsim::Appliance sim(MakeConfig(r.s));
    ASSERT_EQ(0, chdir(kPatch));
    EXPECT_EQ(r.answer, UPDTBiosUpgrade());
    zsim::FileMap boot = sim.BootFiles(2);
    if (r.rom) {
      EXPECT_EQ(*r.rom, boot["bios.ROM"]);
    } else {
      EXPECT_EQ(0u, boot.count("bios.ROM"));
    }
    EXPECT_EQ(0u, boot.count("bios.ROM.partial"));
    EXPECT_EQ(r.rcOn ? 1 : 0, CommandRecords(sim, ZETO_HW_CMD_RCPOWER_ON));
    EXPECT_EQ(r.rcOn, zsim::Exists(ZETO_RCPOWER_MARKER));
    // supportuart2 is off in every row, so nothing may go out over the serial line.
    EXPECT_EQ("", sim.SerialBytes());
    const int sem = boottest::SemValue();  // -1: nothing was mounted since boot
    EXPECT_TRUE(sem == -1 || sem == 1) << sem;
    EXPECT_EQ(0, sim.InstallFlagCount());
    EXPECT_FALSE(sim.MountedAt(ZETO_BOOT_MNT).has_value());
    // Leaves the patch directory before this row's appliance is destroyed.
    ASSERT_EQ(0, chdir("/"));
  }
}

class Bios : public boottest::BootScenario {
 protected:
  zsim::Appliance& Start(const BiosSetup& s) {
    Config() = MakeConfig(s);
    zsim::Appliance& sim = Boot();
    // ADD_FAILURE is used because gtest's ASSERT macros cannot return from a function that returns
    // a value.
    if (chdir(kPatch) != 0) ADD_FAILURE() << "chdir";
    return sim;
  }
};

TEST_F(Bios, RevisionIsTrimmed) {
  BiosSetup s;
  // After trimming, " r2 \n" becomes "r2", which fits the 4-byte buffer with its terminator.
  s.revision = " r2 \n";
  Start(s);
  char rev[4];
  ASSERT_EQ(0, VLIBCHwRevisionGet(rev, sizeof rev));
  EXPECT_STREQ("r2", rev);
  zsim::WriteFile(ZETO_HW_REVISION_FILE, "");
  ASSERT_EQ(0, VLIBCHwRevisionGet(rev, sizeof rev));
  EXPECT_STREQ("", rev);
  EXPECT_EQ(-1, VLIBCHwRevisionGet(nullptr, 4));
}

// With supportuart2 set, RC power goes out as serial bytes instead of device records. The upgrade
// sends "q", the rollback adds "p", and no RCPOWER_ON record is sent.
TEST_F(Bios, SerialLineCarriesTheRcPowerByte) {
  BiosSetup s;
  s.build = 3760;
  s.uart2 = true;
  zsim::Appliance& sim = Start(s);
  EXPECT_EQ(1, UPDTBiosUpgrade());
  EXPECT_EQ("q", sim.SerialBytes());
  EXPECT_EQ(0, CommandRecords(sim, ZETO_HW_CMD_RCPOWER_ON));
  EXPECT_TRUE(zsim::Exists(ZETO_RCPOWER_MARKER));
  // The rollback expects the boot partition to be mounted already, so the test mounts it around
  // the call.
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(1, UPDTBiosRollback());
  ZETOBootUnmount();
  EXPECT_EQ("qp", sim.SerialBytes());
  EXPECT_FALSE(zsim::Exists(ZETO_RCPOWER_MARKER));
  EXPECT_EQ(0u, sim.BootFiles(2).count("bios.ROM"));
  ExpectBootLockFree();
}

// With the marker present and the setting "no", the rollback sends exactly one RCPOWER_OFF record
// and removes the marker.
TEST_F(Bios, RollbackOverTheBiosDevice) {
  BiosSetup s;
  s.marker = true;
  zsim::Appliance& sim = Start(s);
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(1, UPDTBiosRollback());
  ZETOBootUnmount();
  EXPECT_EQ(1, CommandRecords(sim, ZETO_HW_CMD_RCPOWER_OFF));
  EXPECT_FALSE(zsim::Exists(ZETO_RCPOWER_MARKER));
  ExpectBootLockFree();
}

// A run that never switched RC power on has no marker: not a failure.
TEST_F(Bios, RollbackWithoutMarkerSucceeds) {
  BiosSetup s;
  Start(s);
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(1, UPDTBiosRollback());
  ZETOBootUnmount();
  ExpectBootLockFree();
}

// The rollback takes back the ROM this process placed, and only that: the
// ROM it replaced comes back, a ROM it never touched stays.
TEST_F(Bios, RollbackTakesBackOnlyWhatThisRunPlaced) {
  struct Case {
    const char* what;
    bool romOnBoot;
    // Build 3000 makes a new ROM due. Build 4000 leaves the ROM up to date.
    int build;      // 3000: a new ROM is due; 4000: up to date
    bool upgrade;   // the BIOS step ran before the rollback
    bool commit;    // ... and the run ended well
    int answer;     // of the upgrade
    std::optional<std::string> before;  // bios.ROM before the rollback
    std::optional<std::string> after;   // and after it
  };
  const std::string placed = "placed ROM";
  const Case cases[] = {
      {"new ROM where there was none", false, 3000, true, false, 1, kRom1, std::nullopt},
      {"new ROM over an earlier one", true, 3000, true, false, 1, kRom1, placed},
      {"up to date: the earlier ROM is not ours", true, 4000, true, false, 0, placed, placed},
      {"the BIOS step never ran", true, 3000, false, false, 0, placed, placed},
      {"committed: the new ROM stays", true, 3000, true, true, 1, kRom1, kRom1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BiosSetup s;
    s.build = c.build;
    s.romOnBoot = c.romOnBoot;
    if (c.romOnBoot) s.romOnBootBytes = placed;
    // A local appliance per case, not the fixture's, so each case starts with untouched boot
    // files.
    zsim::Appliance sim(MakeConfig(s));
    ASSERT_EQ(0, chdir(kPatch));
    if (c.upgrade) {
      EXPECT_EQ(c.answer, UPDTBiosUpgrade());
    }
    zsim::FileMap boot = sim.BootFiles(2);
    EXPECT_EQ(c.before, boot.count("bios.ROM") ? std::optional<std::string>(boot["bios.ROM"]) : std::nullopt);
    // bios.ROM.old exists only when this run placed a ROM over an existing one, as in the second
    // case.
    EXPECT_EQ(c.upgrade && c.answer == 1 && c.romOnBoot ? 1u : 0u, boot.count("bios.ROM.old"));
    // The commit drops bios.ROM.old, so the rollback has nothing to restore and kRom1 stays.
    if (c.commit) {
      EXPECT_EQ(0, UPDTBiosCommit());
      EXPECT_EQ(0u, sim.BootFiles(2).count("bios.ROM.old"));
    }
    ASSERT_EQ(0, ZETOBootMount());
    EXPECT_EQ(1, UPDTBiosRollback());
    ZETOBootUnmount();
    boot = sim.BootFiles(2);
    EXPECT_EQ(c.after, boot.count("bios.ROM") ? std::optional<std::string>(boot["bios.ROM"]) : std::nullopt);
    EXPECT_EQ(0u, boot.count("bios.ROM.old"));
    // After the rollback no placed ROM is left on record.
    EXPECT_EQ(0, UPDTBiosPlaced());
    ASSERT_EQ(0, chdir("/"));
  }
}

// Without the setting the RC power half fails, but the placed ROM still
// goes back.
TEST_F(Bios, RollbackWithoutSettingStillTakesBackTheRom) {
  BiosSetup s;
  s.rcPower.reset();
  s.marker = true;
  s.romOnBoot = true;
  zsim::Appliance& sim = Start(s);
  EXPECT_EQ(1, UPDTBiosUpgrade());
  EXPECT_EQ(kRom1, sim.BootFiles(2)["bios.ROM"]);
  ASSERT_EQ(0, ZETOBootMount());
  Sim().ClearSyslog();
  // A return of 0 reports that the RC power half failed. The ROM half still restores "placed ROM"
  // from the saved copy.
  EXPECT_EQ(0, UPDTBiosRollback());
  ZETOBootUnmount();
  EXPECT_TRUE(sim.SyslogContains("Failed to get RCPower status..."));
  EXPECT_TRUE(zsim::Exists(ZETO_RCPOWER_MARKER));  // untouched
  EXPECT_EQ(0, CommandRecords(sim, ZETO_HW_CMD_RCPOWER_OFF));
  EXPECT_EQ("placed ROM", sim.BootFiles(2)["bios.ROM"]);
  ExpectBootLockFree();
}

TEST_F(Bios, RollbackWhoseCommandFailsStillTakesBackTheRom) {
  BiosSetup s;
  s.marker = true;
  zsim::Appliance& sim = Start(s);
  EXPECT_EQ(1, UPDTBiosUpgrade());
  // Makes the RCPOWER_OFF command fail. The marker therefore stays, while the ROM placed where
  // there was none is removed.
  sim.SetBiosCommandResult(-1);
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(0, UPDTBiosRollback());
  ZETOBootUnmount();
  EXPECT_TRUE(sim.SyslogContains("Failed to set RCPower off"));
  EXPECT_TRUE(zsim::Exists(ZETO_RCPOWER_MARKER));
  EXPECT_EQ(0u, sim.BootFiles(2).count("bios.ROM"));
  ExpectBootLockFree();
}

TEST_F(Bios, BusyBootPartitionFails) {
  BiosSetup s;
  zsim::Appliance& sim = Start(s);
  // An exclusive hold on the boot device makes the mount fail. The upgrade then returns -1 before
  // it sends any RC power command.
  zsim::DeviceHold hold = sim.HoldDeviceExclusive(ZETO_BOOT_DEV);
  EXPECT_EQ(-1, UPDTBiosUpgrade());
  EXPECT_TRUE(sim.SyslogContains("Failed to mount boot partition"));
  hold.Release();
  EXPECT_EQ(0, CommandRecords(sim, ZETO_HW_CMD_RCPOWER_ON));
  ExpectBootLockFree();
}

TEST_F(Bios, CommandRecordOnTheDevice) {
  BiosSetup s;
  zsim::Appliance& sim = Start(s);
  sim.SetBiosCommandResult(7);
  // Only the first 5 bytes of "hello world" are copied, so the data reads "hello" followed by 123
  // zeros, 128 bytes in all.
  EXPECT_EQ(7, VLIBCHwCommandSend(0x1234, 5, "hello world"));
  auto recs = sim.BiosRecords();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(0x1234, recs.back().command);
  EXPECT_EQ(5, recs.back().length);
  EXPECT_EQ(std::string("hello") + std::string(123, '\0'), recs.back().data);
  // A negative length is rejected without data and ignored with data. In both cases no record is
  // added, so the count stays the same.
  EXPECT_EQ(-1, VLIBCHwCommandSend(ZETO_HW_CMD_RCPOWER_ON, -1, nullptr));  // length without data
  EXPECT_EQ(0, VLIBCHwCommandSend(ZETO_HW_CMD_RCPOWER_ON, -1, "x"));  // negative length: nothing sent
  EXPECT_EQ(recs.size(), sim.BiosRecords().size());
}

}  // namespace
