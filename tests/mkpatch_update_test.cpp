// The release path end to end: a patch built and checked by mkpatch on the
// host is applied by the updater on the simulated appliance, and a patch
// damaged after the build is refused by both, the appliance keeping the
// boot images it had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "boot/boot_cksum.h"
#include "tests/update_scenario.h"

namespace {

namespace fs = std::filesystem;
using updtest::UpdateScenario;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class MkpatchUpdate : public UpdateScenario {
 protected:
  void SetUp() override {
    UpdateScenario::SetUp();
    host_ = testing::TempDir() + "zfix-mkpatch-" + std::to_string(getpid());
    opt_.archiveBytes = 512 * 1024;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(host_, ec);
    UpdateScenario::TearDown();
  }

  // Builds the patch with mkpatch; its output is kept in log_.
  void Build() { patch_ = zfix::AddMkpatchPatch(Config(), opt_, host_, &log_); }
  fs::path Out() const { return fs::path(host_) / "patch"; }

  // "mkpatch verify" of the host copy.
  int Verify() { return zfix::MkpatchVerify(Out().string(), &log_); }

  // The appliance gets the host copy's bytes of this file.
  void Ship(const std::string& name) {
    auto& files = Config().patches.back().files;
    ASSERT_TRUE(files.count(name)) << name;
    files[name].content = Slurp(Out() / name);
    patch_.files[name] = files[name].content;
  }

  std::string host_;
  std::string log_;
  zfix::PatchOptions opt_;
};

TEST_F(MkpatchUpdate, BuiltPatchInstallsTheNewSet) {
  Build();
  // What mkpatch was given is what it shipped, with its own manifest.
  for (const auto& [name, bytes] : patch_.bootSet) {
    const std::string patchName = name == "vendor" && patch_.files.count("vender") ? "vender" : name;
    EXPECT_EQ(bytes, patch_.files[patchName]) << name;
  }
  ASSERT_TRUE(patch_.files.count("updater"));
  ASSERT_TRUE(patch_.files.count("VERSION"));
  EXPECT_NE(std::string::npos, patch_.files["VERSION"].find("buildnumber=\"7500\"")) << patch_.files["VERSION"];
  EXPECT_FALSE(patch_.tar.empty());

  Boot();
  zsim::RunResult r = Update();
  ASSERT_EQ(0, r.exitCode) << r.err << log_ << Log();
  EXPECT_TRUE(Sim().SyslogContains("Congratulations!!")) << Log();
  ExpectBoot(zfix::BootSet::New);
  ExpectReleased();
  EXPECT_EQ(patch_.tar, zsim::ReadFile("/volume1/ZetoUpgrade.tar").value_or("<missing>"));

  // The System Migration copy takes every image with its line from the
  // manifest mkpatch wrote, VERSION and the updater included.
  EXPECT_FALSE(Sim().SyslogContains("fail to back up image to")) << Log();
  zsim::FileMap copy = zfix::MigrationCopy();
  for (const auto& name : patch_.migrationFiles) EXPECT_EQ(patch_.files[name], copy[name]) << name;
  ASSERT_TRUE(copy.count("checksum.zeto"));
  const std::string dir = "/tmp/.mkpatch-migration-copy";
  for (const auto& [name, bytes] : copy) zsim::WriteFile(dir + "/" + name, bytes);
  EXPECT_EQ(0, ZETOCksumVerify(dir.c_str()));
  zsim::RemoveAll(dir);
}

// The trailer guards the patch's manifest as a whole: verify refuses wrong
// totals, and so does the verifier the updater carries. The update itself
// composes the boot partition's manifest from the image lines alone and
// checks every installed image against its line, so with good images it
// goes through.
TEST_F(MkpatchUpdate, WrongTrailerTotalsAreRefusedByVerifyButNotByTheImages) {
  Build();
  const fs::path m = Out() / "checksum.zeto";
  std::string text = Slurp(m);
  const auto at = text.find("# Zetocksum ");
  ASSERT_NE(std::string::npos, at) << text;
  Spit(m, text.substr(0, at) + "# Zetocksum 1 2 3\n");
  EXPECT_EQ(1, Verify()) << log_;
  EXPECT_NE(std::string::npos, log_.find("trailer totals do not match")) << log_;
  Ship("checksum.zeto");

  Boot();
  zsim::RunResult r = Update();
  ASSERT_EQ(0, r.exitCode) << r.err << Log();
  ExpectBoot(zfix::BootSet::New);
  EXPECT_EQ(0, Count("failed to verify images, retry"));
}

struct Tamper {
  const char* name;
  const char* file;  // the file that changes
  std::function<void(const fs::path& patch)> apply;
};
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class TamperedMkpatch : public MkpatchUpdate, public ::testing::WithParamInterface<Tamper> {};

// Damage after the build: verify refuses the patch, and the updater, which
// checks the installed images against the shipped manifest, fails all its
// verification rounds and rolls the boot partition back.
TEST_P(TamperedMkpatch, IsRefusedByVerifyAndRolledBackByTheUpdater) {
  Build();
  ASSERT_EQ(0, Verify()) << log_;
  GetParam().apply(Out());
  EXPECT_EQ(1, Verify()) << log_;
  Ship(GetParam().file);

  Boot();
  zsim::RunResult r = Update();
  ExpectFailure(r, 21, 'P');
  EXPECT_EQ(5, Count("failed to verify images, retry")) << Log();
  EXPECT_TRUE(Sim().SyslogContains("Restoring [zImage]")) << Log();
  ExpectBoot(zfix::BootSet::Old);
  ExpectReleased();
  EXPECT_FALSE(Sim().SyslogContains("Congratulations!!"));
}

INSTANTIATE_TEST_SUITE_P(
    Mkpatch, TamperedMkpatch,
    ::testing::Values(Tamper{"FlippedByteInZImage", "zImage",
                             [](const fs::path& p) {
                               std::string s = Slurp(p / "zImage");
                               s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x01);
                               Spit(p / "zImage", s);
                             }},
                      Tamper{"TruncatedRdGz", "rd.gz", [](const fs::path& p) { fs::resize_file(p / "rd.gz", 4096); }},
                      Tamper{"EditedZImageLine", "checksum.zeto",
                             [](const fs::path& p) {
                               std::string m = Slurp(p / "checksum.zeto");
                               const auto at = m.find(" zImage ");
                               ASSERT_NE(std::string::npos, at) << m;
                               const auto start = m.rfind('\n', at) + 1;  // npos + 1 is 0
                               m[start] = m[start] == '1' ? '2' : '1';     // first digit of the checksum
                               Spit(p / "checksum.zeto", m);
                             }}),
    [](const ::testing::TestParamInfo<Tamper>& i) { return std::string(i.param.name); });

}  // namespace
