/*
 * Tests the qualification-matrix code through its public functions: ParseRelease and ParseFill on
 * single values, ParseMatrix on inline TOML text, ExpandMatrix on the parsed matrix with one fixed
 * patch, and ExpectationFor on the expanded cells. The fixture makes a fresh temporary directory
 * for each test and gives ParseMatrix a matrix path inside it, so description files written there
 * with Write are found beside the matrix; TearDown removes the directory. Parse and Expand fail
 * the test on any reported error, so tests that expect errors call ParseMatrix or ExpandMatrix
 * directly. Cells are looked up by their generated names, which the tests thereby pin down.
 */
#include "sim/matrix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Puts one error per line for gtest failure messages; an empty vector gives an empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// The patch every expansion here qualifies; its dir reappears as the hostDir of each cell's patch,
// and its unique is the one most models in these tests declare.
zsim::PatchFacts Patch() {
  zsim::PatchFacts p;
  p.dir = "/host/patch";
  p.unique = "zeto_x86_bx1019p";
  p.release = *zsim::ParseRelease("7.1-7500");
  p.extractKiB = 10;
  return p;
}

class MatrixTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then names the created directory; the
  // ASSERT stops the test when creation failed.
  void SetUp() override {
    char tmpl[] = "/tmp/matrix_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // any later parse reads it.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  // Because the matrix path lies in dir_, a description named in the text is looked up among the
  // files written with Write (see customer.sim and missing.sim below).
  zsim::Matrix Parse(const std::string& text) {
    zsim::Matrix m;
    std::vector<std::string> errors;
    EXPECT_TRUE(zsim::ParseMatrix(text, dir_ + "/m.toml", &m, &errors)) << Joined(errors);
    return m;
  }
  // The default subset "" expands the whole matrix.
  zsim::Expansion Expand(const zsim::Matrix& m, const std::string& subset = "") {
    std::vector<std::string> errors;
    zsim::Expansion x = zsim::ExpandMatrix(m, Patch(), subset, &errors);
    EXPECT_TRUE(errors.empty()) << Joined(errors);
    return x;
  }
  // Returns a pointer into x.cells, valid only while x lives unchanged; null when no cell has that
  // name.
  static const zsim::CellPlan* Cell(const zsim::Expansion& x, const std::string& name) {
    for (const auto& c : x.cells) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  std::string dir_;
};

TEST(MatrixValues, ReleasesAndFills) {
  struct Case {
    const char* text;
    bool ok;
    int major, minor, build;
  };
  // A release needs all three parts; the refused cases show that a build of 0, trailing characters
  // and a sign before the major or the build are rejected.
  for (const Case& c : std::vector<Case>{{"5.2-5565", true, 5, 2, 5565},
                                         {"4.99-2400", true, 4, 99, 2400},
                                         {"7.0", false, 0, 0, 0},
                                         {"7.0-0", false, 0, 0, 0},
                                         {"7.0-7400x", false, 0, 0, 0},
                                         {"-7.0-7400", false, 0, 0, 0},
                                         {"7.0-+7400", false, 0, 0, 0}}) {
    SCOPED_TRACE(c.text);
    auto r = zsim::ParseRelease(c.text);
    // ASSERT inside the loop ends the test at the first case whose success differs, so the values
    // are compared only for releases that parsed.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::vector<int>({r->major, r->minor, r->build}), std::vector<int>({c.major, c.minor, c.build}));
    }
  }
  struct FillCase {
    const char* text;
    int percent;  // -1: refused
    const char* shown;
  };
  // Fills read back normalized: "0%" becomes "empty" and "100%" becomes "full", so equal fills
  // carry the same text; a number without "%" or above 100 is refused.
  for (const FillCase& c : std::vector<FillCase>{{"empty", 0, "empty"},
                                                 {"full", 100, "full"},
                                                 {"0%", 0, "empty"},
                                                 {"100%", 100, "full"},
                                                 {"90%", 90, "90%"},
                                                 {"101%", -1, ""},
                                                 {"90", -1, ""},
                                                 {"half", -1, ""}}) {
    SCOPED_TRACE(c.text);
    auto f = zsim::ParseFill(c.text);
    ASSERT_EQ(f.has_value(), c.percent >= 0);
    if (f) {
      EXPECT_EQ(f->percent, c.percent);
      EXPECT_EQ(f->text, c.shown);
    }
  }
}

// Each case is a small matrix with one fault. The error is matched as a prefix after "<path>:",
// fixing only the line and the start of the message; the line is the faulty key's, or the table
// header's when the whole table lacks something (no releases, no unique, nothing expected). For
// the unclosed "[axes" only the line is checked.
TEST_F(MatrixTest, EveryProblemIsReportedWithItsLine) {
  struct Case {
    const char* text;
    const char* error;  // after "<path>:"
  };
  const Case cases[] = {
      {"[axis]\nreleases = [\"7.0-7400\"]\n", "1: unknown section [axis]; expected [axes]"},
      {"[axes]\nreleases = [\"7.0\"]\n", "2: release \"7.0\" is not allowed; expected \"major.minor-build\""},
      {"[axes]\nmodels = [\"a\"]\n", "1: [axes] has no releases"},
      {"[axes]\nreleases = [\"7.0-7400\"]\nfill = [\"120%\"]\n", "3: fill \"120%\" is not allowed"},
      {"[axes]\nreleases = [\"7.0-7400\"]\nmodels = [\"nope\"]\n", "3: model \"nope\" has no [model.nope] table"},
      {"[axes]\nreleases = [\"7.0-7400\"]\nemmc = [\"yes\"]\n", "3: emmc is not true or false"},
      {"[axes]\nreleases = [\"7.0-7400\"]\n[[expect]]\nbuild_below = 5565\n",
       "3: [[expect]] expects nothing; expected exit, message, phase, boot or staging"},
      {"[axes]\nreleases = [\"7.0-7400\"]\n[[expect]]\nexit = 300\n", "4: exit is not allowed; expected an exit status"},
      {"[axes]\nreleases = [\"7.0-7400\"]\n[[expect]]\nboot = \"fresh\"\n", "4: boot \"fresh\" is not allowed"},
      {"[axes]\nreleases = [\"7.0-7400\"]\n[[expect]]\nexit = 0\nwhen = 1\n",
       "5: unknown key \"when\" in [[expect]]"},
      {"[[cell]]\nfill = \"full\"\n", "1: [[cell]] has neither release nor description"},
      {"[[cell]]\ndescription = \"x.sim\"\nrelease = \"7.0-7400\"\n", "2: [[cell]] has a description and axis values"},
      {"[[cell]]\ndescription = \"missing.sim\"\n", "2: description \"missing.sim\" is not a file"},
      {"[[cell]]\nname = \"a b\"\nrelease = \"7.0-7400\"\n", "2: name \"a b\" is not allowed"},
      {"[axes]\nreleases = [\"7.0-7400\"]\n[subset.q]\nreleases = [\"6.0-7321\"]\n",
       "3: [subset.q] releases has a value the [axes] do not"},
      {"[axes]\nreleases = [\"7.0-7400\"]\n[subset.q]\ncells = [\"c\"]\n", "3: [subset.q] cells names \"c\""},
      {"[model.m]\nhw_version = \"X\"\n[axes]\nreleases = [\"7.0-7400\"]\n", "1: [model.m] has no unique"},
      {"[matrix]\ntimeout = 0\n[axes]\nreleases = [\"7.0-7400\"]\n", "2: timeout is not allowed"},
      {"[matrix]\nbase = \"nothere.sim\"\n[axes]\nreleases = [\"7.0-7400\"]\n", "2: base \"nothere.sim\" is not a description"},
      {"# nothing\n", "1: the matrix has no cells"},
      {"[axes\n", "1: "},
  };
  // x.sim exists, unlike missing.sim, so the case naming it is about a description given together
  // with axis values, not about a missing file.
  Write("x.sim", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zsim::Matrix m;
    std::vector<std::string> errors;
    EXPECT_FALSE(zsim::ParseMatrix(c.text, dir_ + "/m.toml", &m, &errors));
    const std::string want = dir_ + "/m.toml:" + c.error;
    // rfind(want, 0) == 0 is a prefix test; any_of lets a case report further errors besides the
    // one checked.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.rfind(want, 0) == 0; }))
        << "want " << want << "\ngot " << Joined(errors);
  }
}

TEST_F(MatrixTest, EveryCombinationIsOneNamedCell) {
  zsim::Matrix m = Parse(R"(
[axes]
releases = ["5.2-5565", "7.0-7400", "6.0-7321"]
fill = ["empty", "90%"]
network_install = [false, true]
[[cell]]
release = "7.0-7400"
dual_head = true
[[cell]]
name = "mine"
release = "7.0-7400"
emmc = true
)");
  zsim::Expansion x = Expand(m);
  // 3 releases × 2 fills × 2 network_install values give 12 cells of the axes, plus the 2 [[cell]]
  // tables; the axis cells come first, starting from the first value of each axis, and the
  // explicit cells follow in file order.
  ASSERT_EQ(x.cells.size(), 3u * 2 * 2 + 2);
  std::vector<std::string> names;
  for (const auto& c : x.cells) names.push_back(c.name);
  // Only the axes with more than one value are named; explicit cells name
  // every value that is not a default, or their own name.
  EXPECT_EQ(names.front(), "5.2-5565_empty_running");
  EXPECT_NE(std::find(names.begin(), names.end(), "6.0-7321_fill90_installer"), names.end());
  EXPECT_EQ(names[names.size() - 2], "7.0-7400_model_dual-head");
  EXPECT_EQ(names.back(), "mine");
  std::sort(names.begin(), names.end());
  // After sorting, adjacent_find finds any two equal neighbours, so reaching end means no name
  // repeats.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "names are unique";

  // The same cell with the subset keeps its name.
  zsim::Matrix s = Parse(R"(
[axes]
releases = ["5.2-5565", "7.0-7400"]
fill = ["empty", "full"]
[[cell]]
name = "extra"
release = "7.0-7400"
[[cell]]
name = "other"
release = "6.0-7321"
[subset.quick]
releases = ["7.0-7400"]
fill = ["full"]
cells = ["extra"]
)");
  // The subset narrows releases to 7.0-7400 and fill to full, giving one axis cell, and takes only
  // the named cell "extra"; "other" is not listed and so is left out.
  zsim::Expansion q = Expand(s, "quick");
  ASSERT_EQ(q.cells.size(), 2u);
  EXPECT_EQ(q.cells[0].name, "7.0-7400_full");
  EXPECT_EQ(q.cells[1].name, "extra");
  std::vector<std::string> errors;
  // An unknown subset yields exactly one error, which lists the subsets that do exist.
  zsim::ExpandMatrix(s, Patch(), "slow", &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no subset \"slow\"; expected one of quick"), std::string::npos) << errors[0];
}

TEST_F(MatrixTest, ACellNamedTwiceIsAnError) {
  zsim::Matrix m = Parse(R"(
[axes]
releases = ["7.0-7400"]
[[cell]]
name = "7.0-7400"
release = "6.0-7321"
)");
  std::vector<std::string> errors;
  zsim::ExpandMatrix(m, Patch(), "", &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cell \"7.0-7400\" ([[cell]] at line 4) is in the matrix twice"), std::string::npos)
      << errors[0];
}

TEST_F(MatrixTest, TheAxesMakeTheAppliance) {
  zsim::Matrix m = Parse(R"(
[model.raid]
unique = "zeto_x86_bx1019p"
[model.disk]
unique = "zeto_x86_bx840p"
hw_version = "BX840+"
bios_model = 2
raid = false
system_size = "80M"
defaults = { support_uart2 = "yes" }
[axes]
releases = ["5.2-5565"]
models = ["raid", "disk"]
emmc = [true]
dual_head = [true]
network_install = [false, true]
)");
  zsim::Expansion x = Expand(m);
  // 1 release × 2 models × 1 emmc × 1 dual_head × 2 network_install values = 4 cells; the release
  // leads each name even with one value, followed by the model and the mode.
  ASSERT_EQ(x.cells.size(), 4u);

  const zsim::CellPlan* running = Cell(x, "5.2-5565_raid_running");
  ASSERT_NE(running, nullptr);
  const zsim::ApplianceConfig& c = running->description.config;
  // The VERSION keys come from the release text "5.2-5565": major, minor, the two joined, and the
  // build.
  EXPECT_EQ(c.version.at("majorversion"), "5");
  EXPECT_EQ(c.version.at("minorversion"), "2");
  EXPECT_EQ(c.version.at("productversion"), "5.2");
  EXPECT_EQ(c.version.at("buildnumber"), "5565");
  EXPECT_EQ(c.defaultsInfo.at("unique"), "zeto_x86_bx1019p");
  EXPECT_EQ(c.defaultsInfo.at("supportraid"), "yes");
  EXPECT_EQ(c.defaultsInfo.at("support_emmc_boot"), "yes");
  EXPECT_EQ(c.defaultsInfo.at("support_dual_head"), "yes");
  EXPECT_TRUE(c.initrd);
  EXPECT_TRUE(c.md0.present);
  // The raid model gives no system_size, so its system partition gets a size chosen for the patch,
  // here checked to be at least 64 MiB.
  EXPECT_GE(c.md0.sizeBytes, 64 * zsim::MiB);
  // In a running cell (initrd set) the system partition holds no files; the installer cell below
  // holds the installed VERSION and zetoinfo.conf there instead.
  EXPECT_TRUE(c.md0.fs.files.empty());
  EXPECT_FALSE(c.sda.present);
  // The patch, and nothing else, at the patch path; its updater runs.
  ASSERT_EQ(c.patches.size(), 1u);
  EXPECT_EQ(c.patches[0].path, "/volume1/upd@te");
  EXPECT_EQ(c.patches[0].hostDir, "/host/patch");
  EXPECT_FALSE(c.patches[0].withUpdater);
  EXPECT_EQ(running->description.run.command, std::vector<std::string>{"/volume1/upd@te/updater"});
  EXPECT_EQ(running->description.run.cwd, "/volume1/upd@te");
  EXPECT_EQ(running->volume, "/volume1");
  EXPECT_TRUE(running->bootManifest);
  // The boot partition's kernel image names the cell's release.
  EXPECT_EQ(c.boot.files.at("zImage"), "KVX 5.2-5565 kernel image\n");

  // The installer environment: the installed system is on the disk.
  const zsim::CellPlan* installer = Cell(x, "5.2-5565_raid_installer");
  ASSERT_NE(installer, nullptr);
  const zsim::ApplianceConfig& i = installer->description.config;
  EXPECT_FALSE(i.initrd);
  EXPECT_NE(i.md0.fs.files.at("etc.defaults/VERSION").find("buildnumber=\"5565\""), std::string::npos);
  EXPECT_NE(i.md0.fs.files.at("etc.defaults/zetoinfo.conf").find("unique=\"zeto_x86_bx1019p\""), std::string::npos);

  // A model without RAID: /dev/sda with the system partition of its size.
  const zsim::CellPlan* disk = Cell(x, "5.2-5565_disk_installer");
  ASSERT_NE(disk, nullptr);
  const zsim::ApplianceConfig& d = disk->description.config;
  EXPECT_FALSE(d.md0.present);
  EXPECT_TRUE(d.sda.present);
  EXPECT_EQ(d.defaultsInfo.at("supportraid"), "no");
  EXPECT_EQ(d.defaultsInfo.at("support_uart2"), "yes");
  // The model's hw_version reaches the appliance with a trailing newline added.
  EXPECT_EQ(d.hwVersion, std::optional<std::string>("BX840+\n"));
  EXPECT_EQ(d.biosModel, 2);
  // system_size "80M" is 80 × 1048576 = 83886080 bytes, which is 163840 sectors of 512 bytes,
  // placed from sector 2048.
  EXPECT_NE(d.sda.sfdiskScript.find("start=2048, size=163840, type=83"), std::string::npos) << d.sda.sfdiskScript;
  ASSERT_TRUE(d.sda.partitionFs.count(1));
  EXPECT_EQ(d.sda.partitionFs.at(1).type, "ext2");
  EXPECT_TRUE(d.sda.partitionFs.at(1).files.count("etc.defaults/VERSION"));
}

// Whether the BIOS is due follows the product's decision; a running system
// cannot have it otherwise than its build says, an installer environment is
// given a build that makes it so.
TEST_F(MatrixTest, TheBiosIsDueAsTheBuildAndModelMakeIt) {
  zsim::Matrix m = Parse(R"(
[model.q1]
unique = "zeto_x86_bx1019p"
bios_model = 1
[model.q2]
unique = "zeto_x86_bx1019p"
bios_model = 2
[model.bx840]
unique = "zeto_x86_bx1019p"
hw_version = "BX840+"
bios_model = 2
[axes]
releases = ["3.0-3000", "7.0-7400"]
models = ["q1", "q2", "bx840"]
network_install = [false, true]
bios_due = [false, true]
)");
  zsim::Expansion x = Expand(m);
  struct Case {
    const char* cell;
    int biosBuild;  // 0: left out
  };
  // Running cells keep their release's build, so a bios_due value that build contradicts is left
  // out (q1 is due at 3000 and current at 7400; bx840 shares q2's bios_model yet is due at 3000,
  // so hw_version counts too). Installer cells instead get a build giving the wanted answer: 3760
  // for due on q1 or bx840, 2655 on q2, 3761 for current on q1 from 3000, while 7400 already is
  // current on q1.
  const Case cases[] = {
      {"3.0-3000_q1_running_bios-due", 3000},        {"3.0-3000_q1_running_bios-current", 0},
      {"3.0-3000_q2_running_bios-current", 3000},    {"3.0-3000_q2_running_bios-due", 0},
      {"3.0-3000_bx840_running_bios-due", 3000},     {"7.0-7400_q1_running_bios-due", 0},
      {"7.0-7400_q1_running_bios-current", 7400},    {"7.0-7400_q1_installer_bios-due", 3760},
      {"7.0-7400_q2_installer_bios-due", 2655},      {"7.0-7400_bx840_installer_bios-due", 3760},
      {"3.0-3000_q2_installer_bios-due", 2655},      {"3.0-3000_q1_installer_bios-current", 3761},
      {"7.0-7400_q1_installer_bios-current", 7400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const zsim::CellPlan* p = Cell(x, c.cell);
    const bool left = std::any_of(x.leftOut.begin(), x.leftOut.end(), [&](const auto& l) { return l.first == c.cell; });
    if (c.biosBuild == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(left);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(left);
    EXPECT_EQ(p->biosBuild, c.biosBuild);
    EXPECT_EQ(p->biosDue, std::string(c.cell).find("bios-due") != std::string::npos);
    // The build in the appliance's VERSION is the one the BIOS step reads, even when it differs
    // from the installed release.
    EXPECT_EQ(p->description.config.version.at("buildnumber"), std::to_string(c.biosBuild));
    if (!p->description.config.initrd) {
      // The installed release stays on the disk.
      EXPECT_NE(p->description.config.md0.fs.files.at("etc.defaults/VERSION").find(
                    "buildnumber=\"" + std::to_string(p->values.release.build) + "\""),
                std::string::npos);
    }
  }
  // Dereferenced without a check; the loop above has already required this cell to be among those
  // left out.
  const auto& why = *std::find_if(x.leftOut.begin(), x.leftOut.end(),
                                  [](const auto& l) { return l.first == "7.0-7400_q1_running_bios-due"; });
  EXPECT_EQ(why.second, "a running system of build 7400 on model q1 has its BIOS current");
}

TEST_F(MatrixTest, TheFirstRuleThatCoversACellIsItsExpectation) {
  zsim::Matrix m = Parse(R"(
[model.a]
unique = "zeto_x86_bx1019p"
[model.b]
unique = "zeto_x86_other"
[axes]
releases = ["2.0-1000", "5.2-5565", "6.0-7321", "7.1-7500"]
models = ["a", "b"]
network_install = [false, true]
[[expect]]
model = "zeto_x86_other"
exit = 12
[[expect]]
name = "ladder"
build_below = 7321
network_install = false
exit = 20
[[expect]]
release = "7.1-7500"
network_install = false
exit = 10
[[expect]]
build_from = 5565
build_below = 7400
exit = [0, 21]
[[expect]]
cell = "2.0-1000_a_installer"
exit = 21
)");
  // The model condition is compared with each model's unique, so "zeto_x86_other" covers model b.
  // A rule's text is its name, or its conditions and outcome, with network_install = false shown
  // as "running system".
  zsim::Expansion x = Expand(m);
  struct Case {
    const char* cell;
    const char* rule;  // "" for none
  };
  // Traces: 6.0-7321 is not below 7321, so the ladder skips it and the build-range rule (5565 ≤
  // build < 7400) takes it; 5.2-5565 as installer fails the ladder's network_install; 7.1-7500 as
  // installer matches no rule; 2.0-1000 as installer is below 5565, so only the cell rule covers
  // it.
  const Case cases[] = {
      {"2.0-1000_b_running", "model zeto_x86_other: exit 12"},
      {"2.0-1000_a_running", "ladder"},
      {"6.0-7321_a_running", "build from 5565, build below 7400: exit 0, 21"},
      {"5.2-5565_a_installer", "build from 5565, build below 7400: exit 0, 21"},
      {"7.1-7500_a_running", "release 7.1-7500, running system: exit 10"},
      {"7.1-7500_a_installer", ""},
      {"2.0-1000_a_installer", "cell 2.0-1000_a_installer: exit 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    const zsim::CellPlan* p = Cell(x, c.cell);
    ASSERT_NE(p, nullptr);
    const zsim::Expectation* e = zsim::ExpectationFor(m, *p);
    EXPECT_EQ(e ? e->text : "", c.rule);
  }
}

TEST_F(MatrixTest, ADescriptionIsACellAsItDescribesTheAppliance) {
  Write("customer.sim", R"(
[system]
initrd = false
hw_version = "BX1019+"
bios_model = 1
markers = [".dualhead"]
[defaults]
unique = "zeto_x86_bx1019p"
support_emmc_boot = "yes"
[version]
majorversion = 3
minorversion = 1
buildnumber = 3000
[[volume]]
path = "/volume1"
free = "20M"
[[patch]]
path = "/volume1/upd@te"
files = { "VERSION" = "old\n" }
[run]
command = ["/bin/true"]
timeout = 900
)");
  // The expectation matches the cell only through the dual_head and bios_due values read from the
  // description.
  zsim::Matrix m = Parse("[[cell]]\ndescription = \"customer.sim\"\n[[expect]]\ndual_head = true\nbios_due = true\n"
                         "exit = 21\n");
  zsim::Expansion x = Expand(m);
  ASSERT_EQ(x.cells.size(), 1u);
  const zsim::CellPlan& c = x.cells[0];
  // The cell is named after the description file without its extension.
  EXPECT_EQ(c.name, "customer");
  // Every value is read from the description: the release from [version], the model from the
  // unique, emmc from support_emmc_boot, network install from initrd = false, dual head from the
  // .dualhead marker, and the BIOS is due as for bios_model 1 at build 3000 in the BIOS test
  // above.
  EXPECT_EQ(c.values.release.text, "3.1-3000");
  EXPECT_EQ(c.values.model, "zeto_x86_bx1019p");
  EXPECT_TRUE(c.values.emmc);
  EXPECT_TRUE(c.values.networkInstall);
  EXPECT_TRUE(c.values.dualHead);
  EXPECT_TRUE(c.biosDue);
  EXPECT_FALSE(c.bootManifest);
  // The volume's free "20M" is read as 20 MiB.
  EXPECT_EQ(c.description.volumeFree.at("/volume1"), 20 * zsim::MiB);
  // Its patch and command are replaced by the qualified patch's.
  ASSERT_EQ(c.description.config.patches.size(), 1u);
  EXPECT_EQ(c.description.config.patches[0].hostDir, "/host/patch");
  EXPECT_TRUE(c.description.config.patches[0].files.empty());
  EXPECT_EQ(c.description.run.command, std::vector<std::string>{"/volume1/upd@te/updater"});
  // The qualified patch's command replaces the description's command, but the description's own
  // timeout of 900 seconds stays.
  EXPECT_EQ(c.description.run.timeoutSeconds, 900);
  ASSERT_NE(zsim::ExpectationFor(m, c), nullptr);
}

}  // namespace
