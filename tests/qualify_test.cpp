// zetosim qualify as a release engineer uses it: the demonstration patch on
// a small matrix, the report in the terminal, in JSON and in a real browser;
// the cells listed as commands for another runner and merged again; and
// what it does with a bad matrix, a bad patch and Ctrl-C.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/qualify_util.h"

namespace fs = std::filesystem;

namespace {

using qtest::FindCell;
using qtest::kBin;

class Qualify : public ::testing::Test {
 protected:
  // Every test builds its own demonstration patch in its own host directory. BuildDemoPatch
  // returns an empty string on success and a description of the problem otherwise.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    patch_ = dir_.path() + "/my-patch";
    const std::string problem = qtest::BuildDemoPatch(patch_);
    ASSERT_EQ(problem, "");
  }
  // The write is not checked, so a failure here shows up later as a bad or missing matrix.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  qtest::HostDir dir_;
  std::string patch_;
};

// The text between two marks of a document ("" when a mark is missing).
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  // The search for the closing mark starts after the opening mark. For example, Between("<td
  // id=\"a\">4</td>", "<td id=\"a\">", "<") gives "4".
  const size_t b = text.find(to, a + from.size());
  return b == std::string::npos ? "" : text.substr(a + from.size(), b - a - from.size());
}

TEST_F(Qualify, TheReportIsRightInTheTerminalInJsonAndInABrowser) {
  // The matrix has four cells: two from the releases axis and two from the [[cell]] entries. Each
  // cell takes the exit its matching [[expect]] rule gives; a cell no rule matches is "unchecked".
  const std::string matrix = Write("m.toml", R"(
[model.bx1019p]
unique = "zeto_x86_bx1019p"
[model.other]
unique = "zeto_x86_other"
[axes]
releases = ["5.2-5565", "7.0-7400"]
models = ["bx1019p"]
[[cell]]
release = "7.0-7400"
fill = "full"
[[cell]]
release = "7.0-7400"
model = "other"
[[expect]]
build_below = 7321
exit = 20
message = "Please upgrade to KVX 6.0-7321 first."
[[expect]]
fill = "full"
exit = 15
[[expect]]
name = "wrongly expected to pass"
model = "other"
exit = 0
)");
  const std::string json = dir_.path() + "/out/report.json", html = dir_.path() + "/out/report.html";
  std::string out;
  const int rc = qtest::Qualify(VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(matrix) + " -j 4 --json " +
                                    VLIBCShellQuote(json) + " --html " + VLIBCShellQuote(html),
                                &out);
  // Qualify exits with 1 when any cell differs from its expectation, and with 2 for the refusals
  // tested further down.
  EXPECT_EQ(rc, 1) << "a cell differs from its expectation\n" << out;

  // The terminal: a line per cell, what differs, the counts.
  for (const char* line : {"  5.2-5565 ", "  7.0-7400 ", "  7.0-7400_bx1019p_full ", "  7.0-7400_other ",
                           "== cells that differ from their expectation\n  7.0-7400_other  (expected: wrongly expected "
                           "to pass)\n      - exit status 12 (the patch is for another model (unique value differs)), "
                           "expected 0",
                           "== 4 cells: 2 as expected, 1 differ, 1 unchecked, 0 errors"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // The JSON: each cell's outcome.
  const zsim::QualifyReport r = qtest::ReadReport(json);
  // The patch's release 7.1-7500 comes from the demonstration patch, not from the matrix.
  ASSERT_EQ(r.cells.size(), 4u);
  EXPECT_EQ(r.patchRelease, "7.1-7500");
  EXPECT_EQ(r.jobs, 4);
  struct Want {
    const char* cell;
    int exit;
    char phase;
    zsim::BootSet boot;
    zsim::Staging staging;
    const char* verdict;
    const char* message;
  };
  // The 5.2-5565 cell is below 7321, so it gets 20, as expected. The full fill gets 15. The other
  // model gets 12 against an expected 0, so it differs. The 7.0-7400 cell matches no rule, so it
  // is unchecked.
  const Want wants[] = {
      {"5.2-5565", 20, 'A', zsim::BootSet::Old, zsim::Staging::Absent, "as expected",
       "Please upgrade to KVX 6.0-7321 first."},
      {"7.0-7400", 0, 'R', zsim::BootSet::New, zsim::Staging::Consistent, "unchecked", ""},
      {"7.0-7400_bx1019p_full", 15, 'P', zsim::BootSet::Old, zsim::Staging::Absent, "as expected", ""},
      {"7.0-7400_other", 12, 'A', zsim::BootSet::Old, zsim::Staging::Absent, "differs", ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.cell);
    const zsim::CellResult* c = FindCell(r, w.cell);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->simulated) << c->error;
    EXPECT_EQ(c->exitCode, w.exit);
    EXPECT_EQ(c->phase, w.phase);
    // The reported progress value is the negated exit code, so a success reports 0.
    EXPECT_EQ(c->phaseValue, -w.exit);
    EXPECT_EQ(c->boot, w.boot) << c->bootWhy;
    EXPECT_EQ(c->staging, w.staging) << c->stagingWhy;
    EXPECT_EQ(c->verdict, w.verdict);
    EXPECT_EQ(c->message, w.message);
    // A cell's total time is always longer than the update's own time.
    EXPECT_GT(c->cellSeconds, c->seconds);
    // A failure keeps its log lines, a success as expected does not.
    EXPECT_EQ(c->log.empty(), w.exit == 0);
  }
  // The update really ran: two verification pauses are not needed, one is.
  EXPECT_GE(FindCell(r, "7.0-7400")->seconds, 5.0);
  // The last kept log line of a failed cell carries the updater's final error number.
  EXPECT_NE(FindCell(r, "7.0-7400_other")->log.back().find("Failed to accomplish the update! (errno = 12)"),
            std::string::npos);

  // The page in a real browser: it renders, its script finds the counts
  // agree with the rows, and they are the JSON's.
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (tools/setup.sh installs it)";
  std::string dom;
  const std::string profile = dir_.path() + "/chromium-profile";
  // The browser runs headless with its own profile in the test directory. --dump-dom prints the
  // page after its script has run, so the script-computed counts and the check paragraph appear in
  // dom.
  const int browser = zfix::HostCommand(
      "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
          VLIBCShellQuote(profile) + " --dump-dom " + VLIBCShellQuote("file://" + html) + " 2>/dev/null",
      &dom);
  ASSERT_EQ(browser, 0) << dom;
  const zsim::QualifyCounts n = zsim::CountCells(r);
  EXPECT_EQ(Between(dom, "<td id=\"count-cells\">", "<"), std::to_string(n.cells)) << dom;
  EXPECT_EQ(Between(dom, "<td id=\"count-as-expected\">", "<"), std::to_string(n.asExpected));
  EXPECT_EQ(Between(dom, "<td id=\"count-differs\">", "<"), std::to_string(n.differs));
  EXPECT_EQ(Between(dom, "<td id=\"count-unchecked\">", "<"), std::to_string(n.unchecked));
  EXPECT_EQ(Between(dom, "<td id=\"count-errors\">", "<"), std::to_string(n.errors));
  EXPECT_NE(dom.find("<p id=\"check\" class=\"ok\">The counts agree with the 4 rows.</p>"), std::string::npos) << dom;
  size_t rows = 0, open = 0;
  // Each cell row is counted once through its class prefix. The search restarts one character past
  // the last match.
  for (size_t at = dom.find("<tr class=\"cell "); at != std::string::npos; at = dom.find("<tr class=\"cell ", at + 1)) ++rows;
  for (size_t at = dom.find("<details open"); at != std::string::npos; at = dom.find("<details open", at + 1)) ++open;
  EXPECT_EQ(rows, r.cells.size());
  // The three failed cells are those with a nonzero exit: 20, 15 and 12.
  EXPECT_EQ(open, 3u) << "the three failed cells are expanded";
  EXPECT_NE(dom.find("Please upgrade to KVX 6.0-7321 first."), std::string::npos);
}

TEST_F(Qualify, ListedCommandsRunOnTheirOwnAndMergeIntoOneReport) {
  // All three cells match a rule. 2.0-1000 and 5.2-5565 are below 7321 and expect 20, and 7.1-7500
  // expects 10, so the whole run exits 0 and can serve as the reference.
  const std::string matrix = Write("m.toml", R"(
[axes]
releases = ["2.0-1000", "5.2-5565", "7.1-7500"]
[[expect]]
build_below = 7321
exit = 20
[[expect]]
release = "7.1-7500"
exit = 10
)");
  const std::string whole = dir_.path() + "/whole.json";
  std::string out;
  ASSERT_EQ(qtest::Qualify(VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(matrix) + " --json " +
                               VLIBCShellQuote(whole),
                           &out),
            0)
      << out;

  const std::string results = dir_.path() + "/results";
  std::string list;
  // --list only prints one command per cell, with each command writing its JSON into the results
  // directory. Stderr is dropped so that only the commands are counted.
  ASSERT_EQ(qtest::Qualify(VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(matrix) + " --list --results " +
                               VLIBCShellQuote(results) + " 2>/dev/null",
                           &list),
            0)
      << list;
  std::vector<std::string> lines;
  std::istringstream in(list);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << list;
  EXPECT_EQ(lines[0], VLIBCShellQuote(kBin + "/zetosim") + " qualify " + VLIBCShellQuote(patch_) + " --matrix " +
                          VLIBCShellQuote(matrix) + " --cell 2.0-1000 --json " +
                          VLIBCShellQuote(results + "/2.0-1000.json"));
  // Each command on its own, from another directory, all at once.
  std::string script;
  // Each command runs in its own background subshell, and all run at once. Running them from /
  // shows they depend on no working directory.
  for (const auto& l : lines) script += "(" + l + " > /dev/null) &\n";
  std::string log;
  EXPECT_EQ(zfix::HostCommand("cd / && " + script + "wait", &log), 0) << log;

  const std::string merged = dir_.path() + "/merged.json";
  std::string mergeOut;
  EXPECT_EQ(qtest::Qualify("--merge " + VLIBCShellQuote(results + "/2.0-1000.json") + " " +
                               VLIBCShellQuote(results + "/5.2-5565.json") + " " +
                               VLIBCShellQuote(results + "/7.1-7500.json") + " --json " + VLIBCShellQuote(merged),
                           &mergeOut),
            0)
      << mergeOut;
  EXPECT_NE(mergeOut.find("== 3 cells: 3 as expected, 0 differ, 0 unchecked, 0 errors"), std::string::npos) << mergeOut;
  // Merged cells are compared in order with the whole run's cells, so the merge must give the same
  // cells in the same order.
  const zsim::QualifyReport a = qtest::ReadReport(whole), b = qtest::ReadReport(merged);
  ASSERT_EQ(a.cells.size(), b.cells.size());
  for (size_t i = 0; i < a.cells.size(); ++i) {
    SCOPED_TRACE(a.cells[i].name);
    EXPECT_EQ(b.cells[i].name, a.cells[i].name);
    EXPECT_EQ(b.cells[i].exitCode, a.cells[i].exitCode);
    EXPECT_EQ(b.cells[i].message, a.cells[i].message);
    EXPECT_EQ(b.cells[i].verdict, a.cells[i].verdict);
    EXPECT_EQ(b.cells[i].boot, a.cells[i].boot);
  }
  // A cell twice is not one qualification.
  EXPECT_EQ(qtest::Qualify("--merge " + VLIBCShellQuote(whole) + " " + VLIBCShellQuote(merged), &mergeOut), 2);
  EXPECT_NE(mergeOut.find("cannot merge: cell 2.0-1000 is in two of the reports"), std::string::npos) << mergeOut;
}

TEST_F(Qualify, RefusesABadMatrixOrPatchBeforeAnyCellRuns) {
  const std::string good = Write("good.toml", "[axes]\nreleases = [\"7.0-7400\"]\n");
  const std::string bad = Write("bad.toml", "[axes]\nreleases = [\"7.0\"]\n[[expect]]\nexit = 0\nboot = \"fresh\"\n");
  const std::string notPatch = dir_.path() + "/empty";
  fs::create_directories(notPatch);
  struct Case {
    std::string args;
    const char* message;
  };
  // bad.toml appears twice because one run reports both of its errors, each with its line number.
  const Case cases[] = {
      {VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(bad),
       "bad.toml:2: release \"7.0\" is not allowed; expected \"major.minor-build\" such as \"5.2-5565\""},
      {VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(bad), "bad.toml:5: boot \"fresh\" is not allowed"},
      {VLIBCShellQuote(notPatch) + " --matrix " + VLIBCShellQuote(good),
       "empty/VERSION cannot be read as the updater reads it (it would end with 7); expected a patch built by mkpatch"},
      {VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(good) + " --cell 6.0-7321",
       "the matrix has no cell '6.0-7321'"},
      {VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(good) + " --subset quick",
       "no subset \"quick\"; expected no --subset (the matrix names none)"},
      {VLIBCShellQuote(patch_) + " --matrix " + VLIBCShellQuote(good) + " -j 0", "-j 0: expected a number"},
      {VLIBCShellQuote(patch_), "qualify needs a patch directory and --matrix FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    // Every refusal exits 2 before any cell runs, so the requested JSON file is never created.
    EXPECT_EQ(qtest::Qualify(c.args + " --json " + VLIBCShellQuote(dir_.path() + "/r.json"), &out), 2);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_.path() + "/r.json"));
  }
}

// The README's qualification of the demonstration patch over the ladder:
// its command line as written there, with the patch built as written
// there; every cell as the example matrix expects, every rung's message.
TEST_F(Qualify, TheReadmeQualificationOfTheDemonstrationPatch) {
  std::ifstream readme(qtest::kSource + "/README.md");
  std::string line, command;
  while (std::getline(readme, line)) {
    // The first README line with the command that does not end in a backslash continuation is
    // taken. The command runs from that position to the end of the line.
    const size_t at = line.find("build/bin/zetosim qualify /tmp/my-patch --matrix sim/examples/qualify.toml -j");
    if (at != std::string::npos && line.back() != '\\') {
      command = line.substr(at);
      break;
    }
  }
  ASSERT_FALSE(command.empty()) << "README.md shows no qualification of /tmp/my-patch";
  // Only the prefix up to the patch path is replaced. The relative matrix path and -j stay as
  // written, which is why the command runs from the source directory.
  command.replace(0, std::string("build/bin/zetosim qualify /tmp/my-patch").size(), VLIBCShellQuote(patch_));
  const std::string json = dir_.path() + "/report.json";
  std::string out;
  EXPECT_EQ(zfix::HostCommand("cd " + VLIBCShellQuote(qtest::kSource) + " && " + VLIBCShellQuote(kBin + "/zetosim") +
                                  " qualify " + command + " --json " + VLIBCShellQuote(json),
                              &out),
            0)
      << out;
  const zsim::QualifyReport r = qtest::ReadReport(json);
  const zsim::QualifyCounts n = zsim::CountCells(r);
  EXPECT_EQ(n.asExpected, n.cells) << out;
  EXPECT_GE(n.cells, 50u);
  // Each rung of the upgrade ladder must produce its message in at least one cell.
  for (const char* rung : {"2.1", "4.3", "5.0", "5.2-5565", "6.0-7321"}) {
    const std::string message = std::string("Please upgrade to KVX ") + rung + " first.";
    EXPECT_TRUE(std::any_of(r.cells.begin(), r.cells.end(), [&](const auto& c) { return c.message == message; }))
        << message;
  }
}

// Whether a process's command line holds text.
bool AnyProcessWith(const std::string& text) {
  // If /proc cannot be opened, no entry is read and the result is false.
  DIR* d = opendir("/proc");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    // Only numeric entries are processes; names such as "self" or "sys" are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    // cmdline separates arguments with NUL bytes, but a path given as one argument is still found
    // whole. A process that has already exited gives an empty string.
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    found = found || cmd.find(text) != std::string::npos;
  }
  if (d) closedir(d);
  return found;
}

// Ctrl-C while cells run: every cell's process ends with it, and its work
// directory is gone.
TEST_F(Qualify, CtrlCEndsEveryCell) {
  // Two cells run at the same time, which is what makes "every cell" meaningful.
  const std::string matrix = Write("m.toml", "[axes]\nreleases = [\"7.0-7400\", \"6.0-7321\"]\n");
  const std::string tmp = dir_.path() + "/tmp";
  fs::create_directories(tmp);
  const pid_t pid = fork();
  if (pid == 0) {
    // TMPDIR points the cells' work directories into tmp, which must be empty once zetosim is
    // gone.
    setenv("TMPDIR", tmp.c_str(), 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execl((kBin + "/zetosim").c_str(), "zetosim", "qualify", patch_.c_str(), "--matrix", matrix.c_str(), "--json",
          (dir_.path() + "/r.json").c_str(), static_cast<char*>(nullptr));
    // This is reached only if execl fails.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // both updates are in their pause
  // The patch path is in the cells' command lines, so this confirms cells are running before the
  // signal is sent.
  EXPECT_TRUE(AnyProcessWith(patch_));
  kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // zetosim must end by SIGINT itself, not by a normal exit.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
  // The children get up to two seconds, 20 × 100 ms, to go away after zetosim has ended.
  for (int i = 0; i < 20 && AnyProcessWith(patch_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(AnyProcessWith(patch_)) << "a cell's process outlived zetosim";
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in " << tmp;
  // An interrupted run writes no report.
  EXPECT_FALSE(fs::exists(dir_.path() + "/r.json"));
}

}  // namespace
