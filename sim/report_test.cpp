/*
 * Tests for judging simulated cells and for the qualify reports. A fixed cell builder feeds
 * JudgeResult a table of outcomes and expectations. A sample report of three cells, one per
 * verdict, is round-tripped through JSON, split and merged again, rendered as HTML and as a
 * terminal table, and probed for escaping and layout. A final table checks TomlString and
 * IsSmallText on quoting, control bytes, UTF-8 and size.
 */
#include "sim/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/capture.h"

namespace {

// Exit 0 gives meaning "success" and phase 'R'. Any other exit gives the boot partition failure
// meaning and phase 'P'. The "wrong exit status" case expects that meaning quoted after the code.
zsim::CellResult Cell(const std::string& name, int exitCode, zsim::BootSet boot, zsim::Staging staging) {
  zsim::CellResult c;
  c.name = name;
  c.source = "axes";
  c.values.release = *zsim::ParseRelease("7.0-7400");
  c.values.model = "bx1019p";
  c.values.fill = *zsim::ParseFill("90%");
  c.values.networkInstall = true;
  c.simulated = true;
  c.exitCode = exitCode;
  c.meaning = exitCode == 0 ? "success" : "the boot partition step failed";
  c.phase = exitCode == 0 ? 'R' : 'P';
  // The negated exit code: exit 21 gives -21, which the JSON round trip checks.
  c.phaseValue = -exitCode;
  c.seconds = 5.25;
  c.cellSeconds = 6.5;
  c.boot = boot;
  c.bootWhy = "why boot";
  c.staging = staging;
  c.stagingWhy = "why staging";
  c.volume = "/volume1: 12M free, 3.6M used";
  // Non-default BIOS values, so the round trip shows they survive.
  c.biosDue = true;
  c.biosBuild = 3760;
  return c;
}

// JudgeResult copies the text "rule" into the cell's expectation field, which the loop below
// checks for every case with a rule.
zsim::Expectation Rule(std::vector<int> exits) {
  zsim::Expectation x;
  x.text = "rule";
  x.exits = std::move(exits);
  return x;
}

TEST(JudgeResult, ComparesTheOutcomeWithTheExpectation) {
  using zsim::BootSet;
  using zsim::Staging;
  zsim::Expectation refused = Rule({20});
  refused.message = "Please upgrade to KVX 6.0-7321 first.";
  zsim::Expectation rolledBack = Rule({21});
  rolledBack.phase = 'P';
  zsim::Expectation leftOther = Rule({16});
  leftOther.boot = BootSet::Other;
  struct Case {
    const char* what;
    zsim::CellResult cell;
    const zsim::Expectation* rule;
    bool archive;
    const char* verdict;
    // Matched as a substring of the first difference only, not the whole list.
    const char* difference;  // part of the first difference, "" for none
  };
  // A refusal in phase 'A' whose message is exactly the rule's message.
  zsim::CellResult refusedCell = Cell("r", 20, BootSet::Old, Staging::Absent);
  refusedCell.phase = 'A';
  refusedCell.message = "Please upgrade to KVX 6.0-7321 first.";
  // A copy that differs only in the message, so the message is the one difference.
  zsim::CellResult otherMessage = refusedCell;
  otherMessage.message = "Please upgrade to KVX 2.1 first.";
  // An exit code of -1 with timedOut set; judged against the success rule, it must report the
  // timeout.
  zsim::CellResult timedOut = Cell("t", -1, BootSet::Other, Staging::Absent);
  timedOut.timedOut = true;
  // Not simulated and carrying an error, so the verdict is "error" and the error text comes first.
  zsim::CellResult notRun = Cell("n", -1, BootSet::Other, Staging::Absent);
  notRun.simulated = false;
  notRun.error = "cannot build or run the appliance: no loop device";
  const zsim::Expectation ok = Rule({0});
  // With a null rule the verdict is "unchecked", except that exit 0 still demands the new boot
  // set. The archive flag decides whether an absent staged archive differs: it does with true and
  // not with false.
  const std::vector<Case> cases = {
      {"success as expected", Cell("a", 0, BootSet::New, Staging::Consistent), &ok, true, "as expected", ""},
      {"success without archive", Cell("a", 0, BootSet::New, Staging::Absent), &ok, false, "as expected", ""},
      {"success, archive not staged", Cell("a", 0, BootSet::New, Staging::Absent), &ok, true, "differs",
       "the staged archive is absent, expected consistent"},
      {"success, old set left", Cell("a", 0, BootSet::Old, Staging::Consistent), nullptr, true, "differs",
       "the boot partition holds the old set, expected the new set after success: why boot"},
      {"unchecked success", Cell("a", 0, BootSet::New, Staging::Consistent), nullptr, true, "unchecked", ""},
      {"unchecked failure that kept the old set", Cell("a", 21, BootSet::Old, Staging::Absent), nullptr, true,
       "unchecked", ""},
      {"failure that left a mix", Cell("a", 21, BootSet::Other, Staging::Absent), &rolledBack, true, "differs",
       "the boot partition holds the other set, expected the old set after a failure"},
      {"failure in the right phase", Cell("a", 21, BootSet::Old, Staging::Absent), &rolledBack, true, "as expected",
       ""},
      {"wrong exit status", Cell("a", 15, BootSet::Old, Staging::Absent), &rolledBack, true, "differs",
       "exit status 15 (the boot partition step failed), expected 21"},
      {"refusal with its message", refusedCell, &refused, true, "as expected", ""},
      {"refusal naming another release", otherMessage, &refused, true, "differs",
       "the user message is \"Please upgrade to KVX 2.1 first.\", expected it to say \"Please upgrade to KVX "
       "6.0-7321 first.\""},
      {"the rule's boot set", Cell("a", 16, BootSet::Other, Staging::Absent), &leftOther, true, "as expected", ""},
      {"timeout", timedOut, &ok, true, "differs", "the update did not end before the timeout"},
      {"not simulated", notRun, &ok, true, "error", "no loop device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, so each case starts from its own unjudged cell.
    zsim::CellResult r = c.cell;
    zsim::JudgeResult(&r, c.rule, c.archive);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.expectation, c.rule ? "rule" : "");
    if (*c.difference == '\0') {
      // GoogleTest builds the streamed message only on failure, so front() runs only when
      // differences is not empty.
      EXPECT_TRUE(r.differences.empty()) << r.differences.front();
    } else {
      // ASSERT stops this case before front() could be called on an empty list.
      ASSERT_FALSE(r.differences.empty());
      EXPECT_NE(r.differences.front().find(c.difference), std::string::npos) << r.differences.front();
    }
  }
}

// One cell per verdict. The bad cell's name and message hold markup, quotes and '&' to test
// escaping. jobs 8 and 12.5 s reappear in the table's summary line.
zsim::QualifyReport Report() {
  zsim::QualifyReport r;
  r.patchDir = "/tmp/my-patch";
  r.patchRelease = "7.1-7500";
  r.patchUnique = "zeto_x86_bx1019p";
  r.matrix = "/m.toml";
  r.jobs = 8;
  r.wallSeconds = 12.5;
  zsim::CellResult good = Cell("good", 0, zsim::BootSet::New, zsim::Staging::Consistent);
  good.verdict = zsim::kAsExpected;
  zsim::CellResult bad = Cell("bad <b>\"x\"</b>", 21, zsim::BootSet::Other, zsim::Staging::Absent);
  bad.verdict = zsim::kDiffers;
  bad.expectation = "exit 0";
  bad.differences = {"exit status 21, expected 0"};
  bad.message = "<script>alert(1)</script> & more";
  bad.log = {"err updater: updater:261 fail to upgrade factory partition"};
  bad.updateLog = "Failed to accomplish the update! (errno = 21)\n";
  zsim::CellResult none = Cell("unchecked", 0, zsim::BootSet::New, zsim::Staging::Consistent);
  none.verdict = zsim::kUnchecked;
  r.cells = {good, bad, none};
  r.leftOut = {{"7.0-7400_running_bios-due", "a running system of build 7400 has its BIOS current"}};
  return r;
}

TEST(QualifyReport, JsonKeepsEveryField) {
  const zsim::QualifyReport r = Report();
  zsim::QualifyReport back;
  std::string error;
  ASSERT_TRUE(zsim::ReportFromJson(zsim::ReportJson(r), &back, &error)) << error;
  // The re-serialized report is compared byte for byte, so any field dropped by the reader would
  // show.
  EXPECT_EQ(zsim::ReportJson(back), zsim::ReportJson(r));
  const zsim::CellResult& c = back.cells[1];
  EXPECT_EQ(c.name, "bad <b>\"x\"</b>");
  EXPECT_EQ(c.values.release.build, 7400);
  EXPECT_EQ(c.values.fill.percent, 90);
  EXPECT_TRUE(c.values.networkInstall);
  EXPECT_EQ(c.phase, 'P');
  EXPECT_EQ(c.phaseValue, -21);
  EXPECT_DOUBLE_EQ(c.seconds, 5.25);
  EXPECT_EQ(c.boot, zsim::BootSet::Other);
  EXPECT_EQ(c.biosBuild, 3760);
  EXPECT_EQ(c.log, r.cells[1].log);
  EXPECT_EQ(back.leftOut, r.leftOut);
  // One cell differs and none failed to simulate, so the exit status is 1.
  EXPECT_EQ(zsim::QualifyExitStatus(back), 1);

  struct Bad {
    const char* text;
    const char* error;
  };
  // Text that is not JSON, the wrong format marker, and the right marker without a patch: each has
  // its own error.
  for (const Bad& b : std::vector<Bad>{{"{", "not JSON"},
                                       {"{\"format\": \"other\"}", "not a report of zetosim qualify"},
                                       {"{\"format\": \"zetosim qualify report 1\"}", "the report: no patch"}}) {
    SCOPED_TRACE(b.text);
    std::string e;
    EXPECT_FALSE(zsim::ReportFromJson(b.text, &back, &e));
    EXPECT_NE(e.find(b.error), std::string::npos) << e;
  }
  zsim::CellResult cell;
  // A cell without a source is rejected, and the error names the cell.
  EXPECT_FALSE(zsim::CellFromJson("{\"name\": \"x\"}", &cell, &error));
  EXPECT_NE(error.find("cell x: no source"), std::string::npos) << error;
}

TEST(QualifyReport, MergeJoinsThePartsOfOneQualification) {
  zsim::QualifyReport a = Report(), b = Report();
  // a keeps "good"; b keeps "bad" and "unchecked". Together they are the whole report again.
  a.cells.resize(1);
  b.cells.erase(b.cells.begin());
  b.wallSeconds = 2;
  zsim::QualifyReport merged;
  std::string error;
  ASSERT_TRUE(zsim::MergeReports({a, b}, &merged, &error)) << error;
  ASSERT_EQ(merged.cells.size(), 3u);
  EXPECT_EQ(merged.cells[0].name, "good");
  EXPECT_EQ(merged.cells[2].name, "unchecked");
  // Wall time is summed: 12.5 + 2 = 14.5.
  EXPECT_DOUBLE_EQ(merged.wallSeconds, 14.5);
  EXPECT_EQ(merged.parts, 2);
  EXPECT_NE(zsim::ReportTable(merged).find("(2 reports merged, 14.5 s in all)"), std::string::npos);
  // Both parts carry the same left-out combination, yet the merge holds it once.
  EXPECT_EQ(merged.leftOut.size(), 1u);
  const zsim::QualifyCounts n = zsim::CountCells(merged);
  EXPECT_EQ(n.asExpected, 1u);
  EXPECT_EQ(n.differs, 1u);
  EXPECT_EQ(n.unchecked, 1u);

  // Merging a with itself names "good" twice. A different release means different patches, and an
  // empty list of parts is rejected too.
  EXPECT_FALSE(zsim::MergeReports({a, a}, &merged, &error));
  EXPECT_EQ(error, "cell good is in two of the reports");
  b.patchRelease = "7.2-7600";
  EXPECT_FALSE(zsim::MergeReports({a, b}, &merged, &error));
  EXPECT_NE(error.find("different patches"), std::string::npos) << error;
  EXPECT_FALSE(zsim::MergeReports({}, &merged, &error));
}

TEST(QualifyReport, HtmlEscapesAndExpandsTheFailures) {
  const std::string h = zsim::ReportHtml(Report());
  // The raw script tag must not appear, only its escaped form below.
  EXPECT_EQ(h.find("<script>alert"), std::string::npos);
  EXPECT_NE(h.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_NE(h.find("bad &lt;b&gt;&quot;x&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(h.find("<td id=\"count-cells\">3</td>"), std::string::npos);
  EXPECT_NE(h.find("<td id=\"count-differs\">1</td>"), std::string::npos);
  EXPECT_NE(h.find("<td id=\"count-left-out\">1</td>"), std::string::npos);
  // Only the failed cell is expanded, with its log and update log.
  size_t open = 0;
  // Counts every occurrence, resuming the search one byte after the last hit.
  for (size_t at = h.find("<details open>"); at != std::string::npos; at = h.find("<details open>", at + 1)) ++open;
  EXPECT_EQ(open, 1u);
  EXPECT_NE(h.find("fail to upgrade factory partition"), std::string::npos);
  EXPECT_NE(h.find("Failed to accomplish the update! (errno = 21)"), std::string::npos);
  // No src or href attribute anywhere, so the page loads nothing.
  EXPECT_EQ(h.find("src="), std::string::npos) << "nothing is fetched";
  EXPECT_EQ(h.find("href="), std::string::npos) << "nothing is fetched";
}

TEST(QualifyReport, TableShowsEveryCellAndWhatDiffers) {
  const std::string t = zsim::ReportTable(Report(), 100);
  std::vector<std::string> lines;
  // Splits on '\n'; text after the last newline is not collected.
  for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(t.substr(at, nl - at));
  ASSERT_GE(lines.size(), 4u);
  // Every line must fit the 100 columns asked for.
  for (const auto& l : lines) EXPECT_LE(l.size(), 100u) << l;
  // The rfind at position 0 is a starts-with test: the first cell's line comes straight after the
  // heading line.
  EXPECT_EQ(lines[1].rfind("  good ", 0), 0u) << lines[1];
  EXPECT_NE(t.find("== cells that differ from their expectation\n  bad <b>\"x\"</b>  (expected: exit 0)\n"
                   "      - exit status 21, expected 0\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("7.0-7400_running_bios-due: a running system of build 7400 has its BIOS current"), std::string::npos);
  // Counts, left-out number, wall time and jobs all share one summary line.
  EXPECT_NE(t.find("== 3 cells: 1 as expected, 1 differ, 1 unchecked, 0 errors; 1 combination left out (12.5 s, -j 8)"),
            std::string::npos)
      << t;
}

// Each case gives the expected TOML form and whether the text counts as small.
TEST(CaptureText, TomlStringsAndSmallText) {
  struct Case {
    std::string text;
    bool ok;
    const char* toml;
    bool small;
  };
  const std::vector<Case> cases = {
      {"GRUB_VERSION=3\n", true, "\"GRUB_VERSION=3\\n\"", true},
      {"a \"q\" \\ b\t", true, "\"a \\\"q\\\" \\\\ b\\t\"", true},
      {std::string("x\0y", 3), true, "\"x\\u0000y\"", false},
      {"\x1b[0m", true, "\"\\u001b[0m\"", false},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\"", true},
      {"\xff\xfe", false, "", false},
      {"\xc3", false, "", false},
      {std::string(16 * 1024 + 1, 'a'), true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    std::string out;
    EXPECT_EQ(zsim::TomlString(c.text, &out), c.ok);
    // A null expected form means only success is checked, not the output.
    if (c.ok && c.toml) {
      EXPECT_EQ(out, c.toml);
    }
    EXPECT_EQ(zsim::IsSmallText(c.text), c.small);
  }
}

}  // namespace
