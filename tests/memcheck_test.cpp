// The updater under valgrind's memcheck on the simulated appliance: a full
// normal run and each run mode must end with the status they have without
// it, no invalid access and no leak. The programs the updater starts (cp,
// xz, the checksum tool, the shell) run natively; forked children that do
// not exec are checked too but their reports are kept quiet.
//
// Skipped in the sanitizer build (memcheck cannot run sanitized programs)
// and where valgrind is not installed.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/update_scenario.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr char kValgrind[] = "/usr/bin/valgrind";
constexpr int kValgrindError = 99;

const zsim::KeyValues kTexts = {
    {"not_enough_version", "Please install %s first."},
    {"full_volume_desc", "The volume is nearly full."},
    {"ldap_with_sha_desc", "Convert the LDAP server first."},
    {"incompatible_desc", "Incompatible packages:"},
    {"never_support_desc", "Packages never supported:"},
};

std::string Strings() {
  std::string out = "[update]\n";
  for (const auto& [k, v] : kTexts) out += k + "=\"" + v + "\"\n";
  return out;
}

struct MemcheckCase {
  const char* name;
  std::vector<std::string> args;
  int code;  // the exit status the run has without valgrind too
  std::function<void(zsim::ApplianceConfig&)> adjust = nullptr;
};
void PrintTo(const MemcheckCase& c, std::ostream* os) { *os << c.name; }

class Memcheck : public updtest::UpdateScenario, public ::testing::WithParamInterface<MemcheckCase> {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "memcheck cannot run a sanitized updater";
    if (!zsim::Exists(kValgrind)) GTEST_SKIP() << "valgrind is not installed";
    UpdateScenario::SetUp();
    // A patch that also upgrades the factory partition and carries the
    // texts of the soft check; a recovery copy of boot images for -a.
    MakePatch({.archiveBytes = 1 * zsim::MiB,
               .bootLoader = true,
               .extraFiles = {{"texts/enu/strings", {Strings(), 0644}}},
               .unlisted = {"texts/enu/strings"}});
    const std::string zImage = zfix::RandomBytes(200 * 1024, 11);
    const std::string rd = zfix::RandomBytes(300 * 1024, 12);
    Config().files["/recover/.zeto/patch/zImage"] = {zImage};
    Config().files["/recover/.zeto/patch/rd.gz"] = {rd};
    Config().files["/recover/.zeto/patch/checksum.zeto"] = {zfix::ManifestLine("zImage", zImage) +
                                                            zfix::ManifestLine("rd.gz", rd)};
    if (GetParam().adjust) GetParam().adjust(Config());
  }
};

TEST_P(Memcheck, RunIsCleanAndEndsAsWithoutValgrind) {
  Boot();
  std::vector<std::string> argv = {kValgrind,
                                   "--tool=memcheck",
                                   "--leak-check=full",
                                   "--show-leak-kinds=definite,indirect,possible",
                                   "--errors-for-leak-kinds=definite,indirect,possible",
                                   "--error-exitcode=" + std::to_string(kValgrindError),
                                   "--child-silent-after-fork=yes",
                                   zfix::kUpdater};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  zsim::RunOptions o;
  o.cwd = zfix::kPatchDir;
  o.timeoutSeconds = 240;
  zsim::RunResult r = Sim().Run(argv, o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_NE(kValgrindError, r.exitCode) << r.err;
  EXPECT_EQ(GetParam().code, r.exitCode) << r.err << Log();
  EXPECT_NE(std::string::npos, r.err.find("ERROR SUMMARY: 0 errors from 0 contexts")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("definitely lost:")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Invalid ")) << r.err;
  ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Updater, Memcheck,
    ::testing::Values(MemcheckCase{"NormalRun", {}, 0},
                      MemcheckCase{"NormalRunDecompressing", {"-x"}, 0},
                      MemcheckCase{"FactoryMode", {"-f", zfix::kPatchDir}, 0},
                      MemcheckCase{"BiosMode",
                                   {"-b", zfix::kPatchDir},
                                   0,
                                   [](zsim::ApplianceConfig& c) {
                                     // Old enough for the new BIOS, with RC power switched.
                                     c.version["buildnumber"] = "3000";
                                     c.info["enableRCPower"] = "yes";
                                   }},
                      MemcheckCase{"OnDiskMode",
                                   {"-d", zfix::kPatchDir},
                                   0,
                                   [](zsim::ApplianceConfig& c) {
                                     // Network install onto a disk that holds a system.
                                     c.initrd = false;
                                     c.md0.fs.files = {
                                         {"etc.defaults/VERSION", zsim::KeyValueText(c.version)},
                                         {"etc.defaults/zetoinfo.conf", zsim::KeyValueText(c.defaultsInfo)}};
                                   }},
                      MemcheckCase{"RecoverMode", {"-a", "/recover"}, 0},
                      MemcheckCase{"SoftCheck", {"-p", "-l", "enu"}, 0},
                      MemcheckCase{"PreHooks", {"-k", "pre"}, 0},
                      MemcheckCase{"PostHooks", {"-k", "post"}, 0},
                      MemcheckCase{"RefusedOption", {"-k", "PRE"}, 255}),
    [](const ::testing::TestParamInfo<MemcheckCase>& i) { return std::string(i.param.name); });

}  // namespace
