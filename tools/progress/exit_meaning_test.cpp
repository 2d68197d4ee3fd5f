/*
 * Checks the exit-status helpers against fixed expectations. These cover normal-run meanings by
 * code and phase, including the combined text for a phase-dependent code given without its phase,
 * and mode meanings with exact and fallback rows. They also cover the option-error verdict read
 * from an update log and mode detection across many command lines. A final test requires every
 * normal-run phrase to appear word for word in the updater(8) page source, so a change to one side
 * fails until the other follows.
 */
#include "tools/progress/exit_meaning.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using progress::ExitMeaning;

TEST(ExitMeaning, NormalRunByCodeAndPhase) {
  struct Case {
    int code;
    char phase;
    // Only a prefix is checked, so long meanings need not be copied in full.
    const char* starts;  // the meaning starts with this
  };
  const Case cases[] = {
      {0, 0, "success"},
      {3, 'A', "the patch directory could not be entered"},
      {12, 'A', "the patch is for another model"},
      {16, 'A', "not enough space"},
      {16, 'P', "the installation of the boot images failed; they were restored"},
      {20, 'A', "the system is too old to be updated directly"},
      {21, 'A', "the boot partition could not be mounted to remove old network-tool archives"},
      {21, 'P', "the boot partition step failed"},
      {26, 'C', "the system archive could not be staged"},
      {255, 0, "invalid option"},
  };
  for (const Case& c : cases) {
    // rfind with position 0 can only match at the start, so a result of 0 means c.starts is a
    // prefix.
    EXPECT_EQ(ExitMeaning(c.code, c.phase).rfind(c.starts, 0), 0u)
        << c.code << c.phase << ": " << ExitMeaning(c.code, c.phase);
  }
  // Without a phase, a code that means two things names both.
  const std::string both = ExitMeaning(21);
  EXPECT_NE(both.find("in phase A, the boot partition could not be mounted"), std::string::npos) << both;
  EXPECT_NE(both.find("in phase P, the boot partition step failed"), std::string::npos) << both;
  // Phase C has no row for 16, so both phase readings are named in table order.
  EXPECT_EQ(ExitMeaning(16, 'C'), "in phase A, not enough space on the system partition or on the volumes; or, in "
                                  "phase P, the installation of the boot images failed; they were restored");
  EXPECT_EQ(ExitMeaning(42), "");
  EXPECT_EQ(progress::CodeWithMeaning(42), "42 (not an exit status of the updater)");
  EXPECT_EQ(progress::CodeWithMeaning(10, 'A'), "10: the patch is not newer than the installed system");
}

TEST(ExitMeaning, RunModes) {
  EXPECT_EQ(progress::ModeExitMeaning('p', 62), "there is something for the user to read in /tmp/customized_reason");
  EXPECT_EQ(progress::ModeExitMeaning('d', 10), "the patch is older than the system on the disk");
  EXPECT_EQ(progress::ModeExitMeaning('b', 21), "the BIOS upgrade failed and was rolled back");
  // -f ends with the factory upgrade's negative answer, seen modulo 256.
  EXPECT_NE(progress::ModeExitMeaning('f', 254).find("negative answer"), std::string::npos);
  // Mode a has no row for 7 and no fallback, so the meaning is empty.
  EXPECT_EQ(progress::ModeExitMeaning('a', 7), "");
  // No mode letter: the normal run's table.
  EXPECT_EQ(progress::ModeExitMeaning(0, 10), ExitMeaning(10));
}

TEST(ExitMeaning, OptionErrorTellsA21ApartByTheUpdateLog) {
  const std::string start = "2026/01/02 10:00:00\tStart of the update...\n";
  const std::string failed21 = "2026/01/02 10:00:01\tFailed to accomplish the update! (errno = 21)\n";
  const std::string failed16 = "2026/01/02 10:00:01\tFailed to accomplish the update! (errno = 16)\n";
  EXPECT_EQ(progress::OptionErrorFromLog(start), 1);
  EXPECT_EQ(progress::OptionErrorFromLog(start + failed21), 0);
  EXPECT_EQ(progress::OptionErrorFromLog(start + failed21 + start), 1);  // a later run's option error
  // A failure with a code other than 21 settles nothing, so the verdict is -1.
  EXPECT_EQ(progress::OptionErrorFromLog(start + failed16), -1);
  EXPECT_EQ(progress::OptionErrorFromLog(""), -1);
}

TEST(ExitMeaning, ModeOfAnUpdaterCommandLine) {
  struct Case {
    std::vector<const char*> argv;
    bool networkInstall;
    char mode;
  };
  // Each case gives the words, whether the run is in network-install mode, and the expected mode
  // letter.
  const Case cases[] = {
      {{"updater"}, false, 0},
      {{"updater", "-k", "pre"}, false, 'k'},
      {{"updater", "-kpre"}, false, 'k'},
      {{"updater", "-k", "pre"}, true, 0},  // a full run in network-install mode
      {{"updater", "-v", "-p"}, false, 0},  // "-p" is the argument of -v
      {{"updater", "-xp"}, false, 'p'},
      {{"updater", "-d", "/volume1"}, false, 'd'},
      {{"updater", "-d", "/volume1", "-a", "/mnt"}, true, 'd'},
      {{"updater", "-a", "/mnt", "-p"}, false, 'a'},
      {{"updater", "-g", "-f", "/tmp/p", "-k", "pre"}, false, 'f'},
      {{"updater", "-h", "-b", "/tmp/p"}, false, 0},
      {{"updater", "-q", "-b", "/tmp/p"}, false, 0},  // an option error ends the run first
  };
  for (const Case& c : cases) {
    // The copy gets a trailing nullptr as argv has, while argc counts only the words.
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    EXPECT_EQ(progress::UpdaterModeOf(static_cast<int>(c.argv.size()), argv.data(), c.networkInstall), c.mode)
        << c.argv.size() << " words, starting " << c.argv[1 < c.argv.size() ? 1 : 0];
  }
}

// The words come from the exit-status table of updater(8): each meaning of
// a normal run is found there as it stands.
TEST(ExitMeaning, WordsAreThoseOfTheManPage) {
  // ZETO_SOURCE_DIR comes from the build, so the page is read from the source tree.
  std::ifstream in(std::string(ZETO_SOURCE_DIR) + "/docs/man/updater.8");
  ASSERT_TRUE(in.good());
  // Text of the page: requests dropped, lines joined, troff escapes undone.
  std::string text, line;
  while (std::getline(in, line)) {
    // A request line keeps only the text after its first blank, so ".B word" contributes "word".
    if (!line.empty() && line[0] == '.') {
      const size_t sp = line.find(' ');
      // Requests without an argument add nothing.
      if (sp == std::string::npos) continue;
      line = line.substr(sp + 1);
    }
    text += line + " ";
  }
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\\-", "-"}, {"\\(dq", "\""}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\&", ""}, {"  ", " "}}) {
    // Each pattern is replaced until none is left; repeating "  " to " " collapses any run of
    // blanks to one, matching the single blanks of the phrases.
    for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
  }
  // Every row of the normal-run table, by code and phase, so each phrase is looked up exactly.
  const std::pair<int, char> rows[] = {{0, 0},     {1, 0},     {2, 0},     {3, 0},     {5, 0},
                                       {6, 0},     {7, 0},     {8, 0},     {9, 0},     {10, 0},
                                       {12, 0},    {13, 0},    {15, 0},    {16, 'A'},  {16, 'P'},
                                       {19, 0},    {20, 0},    {21, 'A'},  {21, 'P'},  {26, 0},
                                       {61, 0},    {255, 0}};
  for (const auto& [code, phase] : rows) {
    const std::string m = ExitMeaning(code, phase);
    EXPECT_NE(text.find(m), std::string::npos) << code << " " << (phase ? phase : ' ') << ": " << m;
  }
}

}  // namespace
