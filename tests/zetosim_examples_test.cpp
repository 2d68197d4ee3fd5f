// What a newcomer does after cloning: builds the README's patch, checks it
// with mkpatch verify against each shipped example, runs the examples on the
// simulated appliance and watches one live. The verdicts of verify and the
// outcomes of the updater must agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/shell_quote.h"
#include "tests/patch_fixture.h"
#include "tools/progress/pty_session.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = ZETO_SOURCE_DIR;
const std::string kBin = ZETO_BIN_DIR;

using zfix::HostCommand;

// The README's "mkpatch build" command line, joined, with the build's
// programs and the output directory given.
std::string ReadmeBuildCommand(const std::string& out) {
  std::ifstream in(kSource + "/README.md");
  std::string line, cmd;
  bool inCommand = false;
  while (std::getline(in, line)) {
    const size_t at = line.find("build/bin/mkpatch build ");
    if (!inCommand && at == std::string::npos) continue;
    std::string part = inCommand ? line : line.substr(at);
    inCommand = !part.empty() && part.back() == '\\';
    if (inCommand) part.pop_back();
    cmd += part + " ";
    if (!inCommand) break;
  }
  if (cmd.empty()) return "";
  cmd.replace(0, std::string("build/bin/").size(), kBin + "/");
  const size_t o = cmd.find("--out ");
  if (o == std::string::npos) return "";
  const size_t end = cmd.find(' ', o + 6);
  cmd.replace(o + 6, end - (o + 6), VLIBCShellQuote(out));
  return "cd " + VLIBCShellQuote(kSource) + " && " + cmd;
}

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zetosim_examples.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Examples, VerifyAgreesWithTheUpdaterOnEachExample) {
  const std::string patch = dir_ + "/my-patch";
  const std::string build = ReadmeBuildCommand(patch);
  ASSERT_FALSE(build.empty()) << "README.md has no mkpatch build command line";
  std::string out;
  ASSERT_EQ(HostCommand(build, &out), 0) << build << "\n" << out;

  struct Example {
    const char* file;
    int exitStatus;
    std::vector<const char*> report;  // lines of zetosim's report
    const char* verify;               // what mkpatch verify --appliance says
  };
  const Example examples[] = {
      {"full-update.sim", 0, {"== outcome: exit status 0: success", "Upgrade from version 7.0.7400 to version 7.1.7500"},
       "passes on"},
      {"refused-update.sim",
       20,
       {"== exit status: 20: the system is too old to be updated directly",
        "extramsg=\"Please upgrade to KVX 6.0-7321 first.\"", "=> the boot partition is as it was before the run"},
       "FAIL  version gate: installed build 5565 is at or below 7320: the appliance refuses with 20"},
      {"rollback.sim",
       21,
       {"== exit status: 21: the boot partition step failed (mount, verification, factory partition or BIOS); "
        "after a failed verification or upgrade the boot partition was restored",
        "=> the boot partition is as it was before the run"},
       "FAIL  BIOS: the appliance is of hardware revision r2 and the patch has no bios_r2.ROM: it ends with 21"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.file);
    const std::string sim = kSource + "/sim/examples/" + e.file;
    std::string verify;
    const int verdict = HostCommand(kBin + "/mkpatch verify " + VLIBCShellQuote(patch) + " --appliance " +
                                VLIBCShellQuote(sim), &verify);
    EXPECT_EQ(verdict, e.exitStatus == 0 ? 0 : 1) << verify;
    EXPECT_NE(verify.find(e.verify), std::string::npos) << verify;

    std::string report;
    EXPECT_EQ(HostCommand(kBin + "/zetosim run --exit-status " + VLIBCShellQuote(sim), &report), e.exitStatus) << report;
    for (const char* line : e.report) EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
}

// zetosim run --watch draws the watcher on the terminal zetosim runs in:
// a bar that fits, at 40 and at 120 columns, up to the finished record.
TEST_F(Examples, WatchFromTheHostAt40And120Columns) {
  for (int columns : {40, 120}) {
    SCOPED_TRACE(columns);
    ptytest::PtySession s({kBin + "/zetosim", "run", "--watch", kSource + "/sim/examples/full-update.sim"}, columns);
    ASSERT_TRUE(s.started());
    const int st = s.Finish(120000);
    ASSERT_TRUE(WIFEXITED(st)) << s.Output();
    EXPECT_EQ(WEXITSTATUS(st), 0) << s.Output();
    const std::string& out = s.Output();
    const size_t from = out.find("== command:"), to = out.find("== exit status:");
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    // The watcher's lines: after the command line, before the report.
    std::vector<std::string> lines = s.Lines(out.find('\n', from));
    bool full = false, finished = false;
    for (const std::string& l : lines) {
      if (l.rfind("== exit status:", 0) == 0) break;
      EXPECT_LE(l.size(), static_cast<size_t>(columns - 1)) << "'" << l << "'";
      full = full || (l.size() == static_cast<size_t>(columns - 1) && l.find("%  boot partition") != std::string::npos);
      finished = finished || l.find("100%  finished") != std::string::npos;
    }
    EXPECT_TRUE(full) << out.substr(from, to - from);
    EXPECT_TRUE(finished) << out.substr(from, to - from);
  }
}

// Ctrl-C while the update runs: zetosim ends by SIGINT and leaves nothing
// of its own (the appliance's mounts live in its namespace).
TEST_F(Examples, CtrlCLeavesNothingBehind) {
  setenv("TMPDIR", dir_.c_str(), 1);
  ptytest::PtySession s({kBin + "/zetosim", "run", "--watch", kSource + "/sim/examples/full-update.sim"}, 80);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("boot partition", 60000)) << s.Output();  // in phase P
  s.Send("\x03");
  const int st = s.Finish(60000);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st << "\n" << s.Output();
  EXPECT_TRUE(fs::is_empty(dir_)) << "left in " << dir_;
}

TEST(ToolHelp, EveryToolPrintsItsUsageOnStandardOutput) {
  for (const char* tool : {"mkpatch", "zetosim", "update-progress", "update-demo", "power-cut"}) {
    SCOPED_TRACE(tool);
    std::string out;
    EXPECT_EQ(HostCommand("(" + kBin + "/" + tool + " --help 2>/dev/null)", &out), 0);
    EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
  }
}

}  // namespace
