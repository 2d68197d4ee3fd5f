// The compatibility soft check (-p) of the updater program on the simulated
// appliance: every kind of finding once, in the language the run asks for,
// with the strings files this test ships in the patch.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/storage/zeto_fs.h"
#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace {

using zfix::Vol;

zsim::RunOptions Cwd(const std::string& dir) {
  zsim::RunOptions o;
  o.cwd = dir;
  return o;
}

// The patch directory: Check starts the updater here, and the failure log for a missing language
// names a strings path under it.
constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kUpdater[] = "/volume1/upd@te/updater";
// The verdict file the check writes as "can_continue=...\nreason=...\n"; Result reads it back and
// Verdict builds the expected text.
constexpr char kReasonFile[] = "/tmp/customized_reason";
// The model id is given both to the system (SetUp) and to the patch VERSION (PatchVersion), so the
// model comparison passes by default.
constexpr char kUnique[] = "zeto_x86_bx1019p";
// Opening tag the updater puts before each package name in a reason; tests close each item with
// "</li>" themselves.
constexpr char kItem[] = "<li style=\"list-style-position: inside;\">";

// The patch's texts in German; the English ones differ in every key, so a
// text from the wrong language is seen.
const zsim::KeyValues kGerTexts = {
    {"not_enough_version", "Bitte zuerst %s installieren."},
    {"full_volume_desc", "Das Volume ist fast voll."},
    {"ldap_with_sha_desc", "Der LDAP-Server muss erst umgestellt werden."},
    {"incompatible_desc", "Nicht kompatible Pakete:"},
    {"never_support_desc", "Nie mehr unterstuetzte Pakete:"},
};
const zsim::KeyValues kEnuTexts = {
    {"not_enough_version", "Please install %s first."},
    {"full_volume_desc", "The volume is nearly full."},
    {"ldap_with_sha_desc", "Convert the LDAP server first."},
    {"incompatible_desc", "Incompatible packages:"},
    {"never_support_desc", "Packages never supported:"},
};

// The strings file as a translator keeps it: in sections, with comments.
std::string StringsText(const zsim::KeyValues& texts) {
  // Every value is written inside double quotes as key="value", so characters such as '%' reach
  // the updater exactly as in the map.
  std::string out = "; texts of the update\n[update]\n";
  for (const auto& [k, v] : texts) out += k + "=\"" + v + "\"\n";
  return out;
}

// The patch is 6.2-15217 for kUnique, newer than the default system build 15152; only
// packageextractsize varies, e.g. 1000 by default and 200*1024 where no volume may have room.
std::string PatchVersion(long long packageKb) {
  return zsim::KeyValueText({{"unique", kUnique},
                             {"majorversion", "6"},
                             {"minorversion", "2"},
                             {"buildphase", "0"},
                             {"productversion", "6.2"},
                             {"buildnumber", "15217"},
                             {"extractsize", "1000"},
                             {"packageextractsize", std::to_string(packageKb)},
                             {"indexdbextractsize", "10"},
                             {"zetohdpackimgextractsize", "10"}});
}

// SetUp builds a passing appliance; each test changes Config() or Patch() before calling Boot(),
// and the helpers below only edit that config.
class SoftCheck : public zsim::ApplianceTest {
 protected:
  void SetUp() override {
    // Replaces the whole defaults map, so os_name is absent unless a test adds it; the release
    // text then names "KVX", and with os_name "ZOS" it names "ZOS".
    Config().defaultsInfo = {{"unique", kUnique}};
    // Build 15152 is below the patch's 15217 and above 15016, the last build the LDAP test shows
    // being examined, so by default neither check blocks.
    SystemBuild("6", "2", "15152");
    // A single 256 MiB volume holds packageextractsize 1000 but not 200*1024, which is how the
    // "nearly full" tests without iSCSI fail.
    Config().volumes = {Vol("/volume1", 256 * zsim::MiB)};
    zsim::PatchSpec patch;
    patch.path = kPatchDir;
    // Both languages ship, so a test can take one strings file away without touching the other.
    patch.files["VERSION"] = {PatchVersion(1000)};
    patch.files["texts/ger/strings"] = {StringsText(kGerTexts)};
    patch.files["texts/enu/strings"] = {StringsText(kEnuTexts)};
    Config().patches = {patch};
  }

  // productversion is derived as "major.minor", e.g. SystemBuild("6", "0", "7320") gives "6.0".
  void SystemBuild(const std::string& major, const std::string& minor, const std::string& build) {
    Config().version = {{"majorversion", major},
                        {"minorversion", minor},
                        {"buildphase", "0"},
                        {"productversion", major + "." + minor},
                        {"buildnumber", build}};
  }
  // Index 0 is valid because SetUp installs exactly one patch; the reference points into the
  // config, so edits count only before Boot().
  zsim::PatchSpec& Patch() { return Config().patches[0]; }
  // An empty regular file named enabled marks the package; a directory of that name does not
  // count, as the FernMark case shows.
  void Enable(const std::string& package) { Config().files["/var/packages/" + package + "/enabled"] = {""}; }
  // The .ha.running marker alone stands for a passive node, which ends the check at once;
  // ha_role_active added as well makes the node active.
  void HaRunning(bool active) {
    Config().tmpMarkers.push_back(".ha.running");
    if (active) Config().tmpMarkers.push_back("ha_role_active");
  }
  // A service config with auto_start "yes"; it blocks only together with an active HA node and a
  // build no newer than 15016.
  void LdapServerEnabled() {
    Config().files["/usr/zeto/etc/zetoservice.d/ldap-server.cfg"] = {
        R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}})"};
  }

  // Runs `updater -p -l <lang>` from the patch directory, German by default; EXPECT rather than
  // ASSERT lets the caller still inspect the result.
  zsim::RunResult Check(const std::string& lang = "ger") {
    zsim::RunResult r = Sim().Run({kUpdater, "-p", "-l", lang}, Cwd(kPatchDir));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.signal);
    // The check reports through its own file only.
    EXPECT_FALSE(zsim::Exists("/tmp/update.progress"));
    return r;
  }
  // E.g. Verdict("yes", "") gives "can_continue=yes\nreason=\n", the text expected when nothing is
  // reported.
  static std::string Verdict(const std::string& canContinue, const std::string& reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
  }
  static std::string Result() { return zsim::ReadFile(kReasonFile).value_or("<none>"); }
};

TEST_F(SoftCheck, NothingToTellWritesAnEmptyReason) {
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(0, r.exitCode);
  // Even with nothing to report, a "yes" verdict with an empty reason is written.
  EXPECT_EQ(Verdict("yes", ""), Result());
  EXPECT_FALSE(Sim().SyslogContains("Inform user or block update flow"));
}

TEST_F(SoftCheck, PassiveHaNodeEndsAtOnceAndKeepsAnEarlierVerdict) {
  HaRunning(false);
  Config().files[kReasonFile] = {"can_continue=no\nreason=earlier\n"};
  Patch().files.erase("texts/ger/strings");  // not even looked for
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(0, r.exitCode);
  // The passive node returns before the verdict file is removed, so the earlier file survives byte
  // for byte.
  EXPECT_EQ("can_continue=no\nreason=earlier\n", Result());
  EXPECT_FALSE(Sim().SyslogContains("Failed to get strings!"));
}

TEST_F(SoftCheck, LanguageWithoutStringsFailsWithoutAVerdict) {
  Config().files[kReasonFile] = {"can_continue=no\nreason=earlier\n"};
  Boot();
  // The patch ships no strings for "fre".
  zsim::RunResult r = Check("fre");
  EXPECT_EQ(62, r.exitCode);
  EXPECT_FALSE(zsim::Exists(kReasonFile));  // removed before the strings are looked for
  // Only the prefix up to "[0x" is matched; the value after it is not checked.
  EXPECT_TRUE(Sim().SyslogContains("Failed to get strings! /volume1/upd@te/texts/fre/strings[0x"));
}

TEST_F(SoftCheck, OldReleaseBlocksWithTheReleaseToInstallFirst) {
  // 6.0-7320 is one build below 6.0-7321, the release the text asks for first; the log shows the
  // system's 6.0 as 600.
  SystemBuild("6", "0", "7320");
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  // The "%s" of not_enough_version becomes the OS name plus the required release.
  EXPECT_EQ(Verdict("no", "Bitte zuerst KVX 6.0-7321 installieren."), Result());
  EXPECT_TRUE(Sim().SyslogContains("orgKVXVersion=600"));
  EXPECT_TRUE(Sim().SyslogContains("Version not enough"));
}

TEST_F(SoftCheck, OldReleaseNamesTheOsOfTheModelAndTheLadderStep) {
  // From 5.2-5564 the required step is 5.2-5565, one build higher.
  SystemBuild("5", "2", "5564");
  Config().defaultsInfo["os_name"] = "ZOS";
  Boot();
  EXPECT_EQ(62, Check("enu").exitCode);
  EXPECT_EQ(Verdict("no", "Please install ZOS 5.2-5565 first."), Result());
}

TEST_F(SoftCheck, PatchTextIsNeverUsedAsAFormat) {
  SystemBuild("6", "0", "7000");
  zsim::KeyValues texts = kGerTexts;
  // The expected result shows that only the first "%s" is replaced and "%%" becomes "%"; "%n",
  // "%x" and the second "%s" stay literal.
  texts["not_enough_version"] = "%n%n%n Bitte %s (100%%) %x%s";
  Patch().files["texts/ger/strings"] = {StringsText(texts)};
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  EXPECT_EQ(Verdict("no", "%n%n%n Bitte KVX 6.0-7321 (100%) %x%s"), Result());
}

TEST_F(SoftCheck, OldReleaseWithoutItsTextPassesTheReleaseCheck) {
  SystemBuild("6", "0", "7320");
  zsim::KeyValues texts = kGerTexts;
  texts.erase("not_enough_version");
  Patch().files["texts/ger/strings"] = {StringsText(texts)};
  Boot();
  zsim::RunResult r = Check();
  // The later steps overwrite the empty "no" verdict of the release check.
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(Verdict("yes", ""), Result());
  EXPECT_TRUE(Sim().SyslogContains("Failed to find key [0x2000"));
}

// /volume2: a tmpfs whose space after the LUN configuration is exactly the
// nearly-full limit (plus `extraPages` pages).
class SoftCheckIscsi : public SoftCheck {
 protected:
  // The volume is 100 MiB plus (1 + extraPages) pages; the LUN file takes one page, so with
  // extraPages 0 exactly 104857600 bytes stay free, and with 1 there are 4096 more.
  void NearlyFullVolume(int extraPages, const std::string& conf, const std::string& content) {
    const std::uint64_t page = 4096;
    Config().volumes.push_back(Vol("/volume2", 100 * zsim::MiB + page * (1 + extraPages)));
    // Its path decides whether it counts: both @iSCSI/LUN and @iSCSITrg are examined.
    Config().files["/volume2/" + conf] = {content};
  }
};

TEST_F(SoftCheckIscsi, LunsOnAVolumeAtTheLimitBlock) {
  NearlyFullVolume(0, "@iSCSI/LUN/iscsi_lun.conf", "[LUN-1]\nuuid=abc\n");
  Boot();
  // ASSERT stops here if the file system's accounting differs, since the verdict depends on this
  // exact boundary.
  ASSERT_EQ(104857600ULL, ZETOFSGetFSAvailSize("/volume2"));
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  // The blocking volume's path follows the text in brackets after "<br>".
  EXPECT_EQ(Verdict("no", "Das Volume ist fast voll.<br>[/volume2]"), Result());
  EXPECT_TRUE(Sim().SyslogContains("Out of free space for iSCSI LUN updater. root path: /volume2"));
  EXPECT_TRUE(Sim().SyslogContains("Failed to pass free volume space hard check for iSCSI LUN updater."));
}

TEST_F(SoftCheckIscsi, TargetConfigurationCountsAsWell) {
  NearlyFullVolume(0, "@iSCSITrg/iscsi_lun.conf", "[iqn.2000-01.com.zeto:target-1]\n");
  Boot();
  EXPECT_EQ(62, Check().exitCode);
  EXPECT_EQ(Verdict("no", "Das Volume ist fast voll.<br>[/volume2]"), Result());
}

TEST_F(SoftCheckIscsi, OnePageMoreIsNotExamined) {
  NearlyFullVolume(1, "@iSCSI/LUN/iscsi_lun.conf", "[LUN-1]\n");
  Boot();
  // One page over the limit the volume is not examined at all, so the verdict is "yes".
  ASSERT_EQ(104857600ULL + 4096, ZETOFSGetFSAvailSize("/volume2"));
  EXPECT_EQ(0, Check().exitCode);
  EXPECT_EQ(Verdict("yes", ""), Result());
}

TEST_F(SoftCheckIscsi, ConfigurationWithoutSectionDoesNotBlock) {
  // No line starts with '[' in its first column; "[indented]" has leading blanks, so no section is
  // found.
  NearlyFullVolume(0, "@iSCSI/LUN/iscsi_lun.conf", "uuid=abc\n  [indented]\n");
  Boot();
  EXPECT_EQ(0, Check().exitCode);
  EXPECT_EQ(Verdict("yes", ""), Result());
}

TEST_F(SoftCheck, LdapServerOnTheActiveHaNodeBlocks) {
  // 15016 is examined; the 15017 case below is not.
  SystemBuild("6", "2", "15016");
  HaRunning(true);
  LdapServerEnabled();
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  EXPECT_EQ(Verdict("no", "Der LDAP-Server muss erst umgestellt werden.<br>"), Result());
  EXPECT_TRUE(Sim().SyslogContains("Failed to check ldap server enable state."));
}

// Without HaRunning no HA marker exists.
TEST_F(SoftCheck, LdapServerIsNotExaminedOnAStandAloneMachine) {
  SystemBuild("6", "2", "15016");
  LdapServerEnabled();
  Boot();
  EXPECT_EQ(0, Check().exitCode);
  EXPECT_EQ(Verdict("yes", ""), Result());
}

TEST_F(SoftCheck, LdapServerIsNotExaminedOnANewerBuild) {
  SystemBuild("6", "2", "15017");
  HaRunning(true);
  LdapServerEnabled();
  Boot();
  EXPECT_EQ(0, Check().exitCode);
  EXPECT_EQ(Verdict("yes", ""), Result());
}

// The reason uses the name "Vellum Safe" for package VellumSafe; the verdict stays "yes" while the
// exit status is still 62.
TEST_F(SoftCheck, OneNeverSupportedPackageInforms) {
  Enable("VellumSafe");
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  EXPECT_EQ(Verdict("yes", std::string("Nie mehr unterstuetzte Pakete:") + kItem + "Vellum Safe</li><br>"),
            Result());
  EXPECT_TRUE(Sim().SyslogContains("Inform user or block update flow"));
}

TEST_F(SoftCheck, NoVolumeWithRoomForThePackages) {
  Patch().files["VERSION"] = {PatchVersion(200 * 1024)};  // needs 400 MiB free
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  // The volume part without iSCSI names no volume in brackets, unlike the iSCSI cases.
  EXPECT_EQ(Verdict("yes", "Das Volume ist fast voll.<br>"), Result());
}

// The expected order is incompatible packages first, then never-supported ones, then the volume
// part; within a list the order is not the order Enable was called in.
TEST_F(SoftCheck, PackagesOfBothTablesAndTheVolumePartInOrder) {
  Enable("Quillon");
  Enable("TarnWell");
  Enable("BrackenWall");
  Enable("KestrelPad");
  Config().files["/var/packages/FernMark/enabled/x"] = {""};  // a directory: not enabled
  Patch().files["VERSION"] = {PatchVersion(200 * 1024)};
  Boot();
  zsim::RunResult r = Check();
  EXPECT_EQ(62, r.exitCode);
  const std::string item = kItem;
  EXPECT_EQ(Verdict("yes", "Nicht kompatible Pakete:" + item + "KestrelPad</li>" + item + "TarnWell</li><br>" +
                               "Nie mehr unterstuetzte Pakete:" + item + "Quillon</li>" + item +
                               "Bracken Wall</li><br>" + "Das Volume ist fast voll.<br>"),
            Result());
}

TEST_F(SoftCheck, UnreadableSystemVersionFailsTheCheck) {
  // Without the system VERSION no verdict file is left and the log gives errorNum 6.
  Config().absent.push_back("/etc.defaults/VERSION");
  Boot();
  EXPECT_EQ(62, Check().exitCode);
  EXPECT_FALSE(zsim::Exists(kReasonFile));
  EXPECT_TRUE(Sim().SyslogContains("Failed to get system info, errorNum = 6"));
  EXPECT_TRUE(Sim().SyslogContains("Failed to parse version to update"));
}

TEST_F(SoftCheck, UnreadablePatchVersionFailsTheCheck) {
  // Without the patch VERSION the log gives errorNum 7 and the soft check fails without a verdict.
  Config().absent.push_back(std::string(kPatchDir) + "/VERSION");
  Boot();
  EXPECT_EQ(62, Check().exitCode);
  EXPECT_FALSE(zsim::Exists(kReasonFile));
  EXPECT_TRUE(Sim().SyslogContains("Failed to get patch info, errorNum = 7"));
  EXPECT_TRUE(Sim().SyslogContains("soft check failed"));
}

}  // namespace
