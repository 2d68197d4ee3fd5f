/*
 * Tests the updater's command-line parser, its run selector and its usage text. Parse resets the
 * global g_updtSettings, sets the eMMC flag and hands UPDTParseOptions a null-terminated argv
 * built from the words. Each option test therefore reads its results from that shared global, and
 * every case relies on the reset done inside Parse. The dispatch test builds its own settings
 * value and calls UPDTDispatchSelect directly. The usage tests capture UPDTPrintUsage through an
 * in-memory stream and compare the lines after the banner with the shared golden copy.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "updater/updater_settings.h"
#include "updater/updater_usage_golden.h"

namespace {

// Parses a command line the way UPDTMain does after its start lines.
int Parse(std::vector<std::string> words, bool emmcBoot = false) {
  // Reset first: the settings are process-wide, so without it a flag or text set by an earlier
  // case would carry into this one.
  UPDTSettingsReset();
  // Set after the reset and before parsing, because -g reads it while it is handled (see
  // GroupUpdateVolumeDependsOnEmmcAndOrder).
  g_updtSettings.blEmmcBoot = emmcBoot;
  std::vector<char*> argv;
  // The pointers refer into the by-value copy words, which outlives the parse call; data() gives
  // the writable char* that argv needs.
  for (auto& w : words) argv.push_back(w.data());
  // argv[argc] is null, as in a real main.
  argv.push_back(nullptr);
  return UPDTParseOptions(static_cast<int>(words.size()), argv.data());
}

TEST(UpdaterOptions, DefaultsWithoutOptions) {
  // Even though argv[0] lies under /volume1, the default volume is expected; the last group-update
  // case shows the same default with a bare argv[0].
  ASSERT_EQ(Parse({"/volume1/upd@te/updater"}), UPDT_OPT_DISPATCH);
  const UPDT_RUN_SETTINGS& s = g_updtSettings;
  EXPECT_STREQ(s.szVolume, "/volume1");
  EXPECT_STREQ(s.szLang, "enu");
  // Texts stay empty unless an option fills them; szProgPath is filled only by -p (see
  // FlagsAndArguments).
  EXPECT_STREQ(s.szPatchDir, "");
  EXPECT_STREQ(s.szProgPath, "");
  EXPECT_STREQ(s.szRecoverRoot, "");
  EXPECT_FALSE(s.blGroupUpdate || s.blDecompress || s.blSuccessS || s.blCompatibilityCheck ||
               s.blMigrationBackup || s.blSmallUpdate || s.blOnDiskCheck || s.blRecoverCheck ||
               s.blPreHooks || s.blPostHooks);
}

// With eMMC boot, -g forces the volume to /tmp, but a -v that comes after -g replaces it. Without
// eMMC, -g leaves the volume alone, so -v or the /volume1 default stands.
TEST(UpdaterOptions, GroupUpdateVolumeDependsOnEmmcAndOrder) {
  struct Case {
    std::vector<std::string> words;
    bool emmc;
    const char* volume;
  } cases[] = {
      {{"updater", "-v", "/volume2", "-g"}, true, "/tmp"},
      {{"updater", "-g", "-v", "/volume2"}, true, "/volume2"},
      {{"updater", "-v", "/volume2", "-g"}, false, "/volume2"},
      {{"updater", "-g", "-v", "/volume2"}, false, "/volume2"},
      {{"updater", "-g"}, true, "/tmp"},
      {{"updater", "-g"}, false, "/volume1"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Parse(c.words, c.emmc), UPDT_OPT_DISPATCH);
    EXPECT_TRUE(g_updtSettings.blGroupUpdate);
    // words[1] and the eMMC flag identify the failing row.
    EXPECT_STREQ(g_updtSettings.szVolume, c.volume) << c.words[1] << " emmc " << c.emmc;
  }
}

TEST(UpdaterOptions, FlagsAndArguments) {
  const std::string argv0 = "/volume1/upd@te/updater";
  // Four bare flags plus an option with an argument; -p copies argv[0] itself into szProgPath.
  ASSERT_EQ(Parse({argv0, "-x", "-s", "-i", "-p", "-l", "ger"}), UPDT_OPT_DISPATCH);
  EXPECT_TRUE(g_updtSettings.blDecompress);
  EXPECT_TRUE(g_updtSettings.blSuccessS);
  EXPECT_TRUE(g_updtSettings.blMigrationBackup);
  EXPECT_TRUE(g_updtSettings.blCompatibilityCheck);
  EXPECT_STREQ(g_updtSettings.szProgPath, argv0.c_str());
  EXPECT_STREQ(g_updtSettings.szLang, "ger");

  // -r takes the volume as its argument and sets both the flag and szVolume.
  ASSERT_EQ(Parse({"updater", "-r", "/volume3"}), UPDT_OPT_DISPATCH);
  EXPECT_TRUE(g_updtSettings.blSmallUpdate);
  EXPECT_STREQ(g_updtSettings.szVolume, "/volume3");

  // -d sets the volume as well as its check; -a stores its argument as the recover root.
  ASSERT_EQ(Parse({"updater", "-d", "/volume2", "-a", "/mnt"}), UPDT_OPT_DISPATCH);
  EXPECT_TRUE(g_updtSettings.blOnDiskCheck);
  EXPECT_STREQ(g_updtSettings.szVolume, "/volume2");
  EXPECT_TRUE(g_updtSettings.blRecoverCheck);
  EXPECT_STREQ(g_updtSettings.szRecoverRoot, "/mnt");

  // -k accepts only "pre" or "post", and because each Parse starts from a reset, only the hook
  // named in that call is set.
  ASSERT_EQ(Parse({"updater", "-k", "pre"}), UPDT_OPT_DISPATCH);
  EXPECT_TRUE(g_updtSettings.blPreHooks);
  EXPECT_FALSE(g_updtSettings.blPostHooks);
  ASSERT_EQ(Parse({"updater", "-k", "post"}), UPDT_OPT_DISPATCH);
  EXPECT_FALSE(g_updtSettings.blPreHooks);
  EXPECT_TRUE(g_updtSettings.blPostHooks);
}

// Each text field keeps at most its capacity minus the terminator: 31 bytes for the volume and
// recover root, 7 for the language, 1023 for the program path and 255 for the patch directory. For
// example, "portuguese" keeps its first 7 characters, "portugu".
TEST(UpdaterOptions, TextsAreCutToTheirLimits) {
  const std::string longText(1500, 'a');
  ASSERT_EQ(Parse({"updater", "-v", "/" + longText}), UPDT_OPT_DISPATCH);
  EXPECT_EQ(std::string(g_updtSettings.szVolume), ("/" + longText).substr(0, 31));
  ASSERT_EQ(Parse({"updater", "-a", "/" + longText}), UPDT_OPT_DISPATCH);
  EXPECT_EQ(std::string(g_updtSettings.szRecoverRoot), ("/" + longText).substr(0, 31));
  ASSERT_EQ(Parse({"updater", "-l", "portuguese"}), UPDT_OPT_DISPATCH);
  EXPECT_STREQ(g_updtSettings.szLang, "portugu");
  // An empty -l argument leaves the default language in place rather than storing an empty one.
  ASSERT_EQ(Parse({"updater", "-l", ""}), UPDT_OPT_DISPATCH);
  EXPECT_STREQ(g_updtSettings.szLang, "enu");
  ASSERT_EQ(Parse({"/" + longText, "-p"}), UPDT_OPT_DISPATCH);
  EXPECT_EQ(std::string(g_updtSettings.szProgPath), ("/" + longText).substr(0, 1023));
  // -f ends parsing with UPDT_OPT_FACTORY, yet its path is still stored, cut to 255 bytes.
  ASSERT_EQ(Parse({"updater", "-f", "/" + longText}), UPDT_OPT_FACTORY);
  EXPECT_EQ(std::string(g_updtSettings.szPatchDir), ("/" + longText).substr(0, 255));
}

// -h, -f and -b end parsing at once. Options before them take effect, and those after are never
// examined, so a trailing -x stays false and -z raises no error. -b stores its argument in
// szPatchDir too.
TEST(UpdaterOptions, HelpFactoryAndBiosStopTheParser) {
  struct Case {
    std::vector<std::string> words;
    int ret;
    bool decompress;     // -x seen
    const char* volume;  // -v seen
    const char* patchDir;
  } cases[] = {
      {{"updater", "-x", "-h"}, UPDT_OPT_HELP, true, "/volume1", ""},
      {{"updater", "-h", "-x"}, UPDT_OPT_HELP, false, "/volume1", ""},
      {{"updater", "-h", "-z"}, UPDT_OPT_HELP, false, "/volume1", ""},
      {{"updater", "-v", "/volume2", "-f", "/tmp/patch"}, UPDT_OPT_FACTORY, false, "/volume2", "/tmp/patch"},
      {{"updater", "-f", "/tmp/patch", "-v", "/volume2", "-z"}, UPDT_OPT_FACTORY, false, "/volume1", "/tmp/patch"},
      {{"updater", "-b", "/tmp/bios", "-x"}, UPDT_OPT_BIOS, false, "/volume1", "/tmp/bios"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.words), c.ret) << c.words[1];
    EXPECT_EQ(g_updtSettings.blDecompress, c.decompress) << c.words[1];
    EXPECT_STREQ(g_updtSettings.szVolume, c.volume) << c.words[1];
    EXPECT_STREQ(g_updtSettings.szPatchDir, c.patchDir) << c.words[1];
  }
}

// A missing argument, an unknown option or a hook type other than exactly lowercase "pre" or
// "post" gives UPDT_OPT_INVALID. -q fails before -h is reached, which shows that options are taken
// left to right.
TEST(UpdaterOptions, InvalidOptionsAndHookTypes) {
  const std::vector<std::vector<std::string>> bad = {
      {"updater", "-z"},          {"updater", "-v"},          {"updater", "-k", "PRE"},
      {"updater", "-k", "Post"},  {"updater", "-k", ""},      {"updater", "-k", "prex"},
      {"updater", "-x", "-q", "-h"},
  };
  for (const auto& words : bad) {
    EXPECT_EQ(Parse(words), UPDT_OPT_INVALID) << words.back();
  }
}

// The second identical call must restart its scan. If it resumed where the first call ended, it
// would see no options and leave both grouped flags false.
TEST(UpdaterOptions, ParserRestartsOnEveryCall) {
  ASSERT_EQ(Parse({"updater", "-xs"}), UPDT_OPT_DISPATCH);
  ASSERT_EQ(Parse({"updater", "-xs"}), UPDT_OPT_DISPATCH);
  EXPECT_TRUE(g_updtSettings.blDecompress);
  EXPECT_TRUE(g_updtSettings.blSuccessS);
}

// Rows give the mode flags and the expected run, and the first matching rule wins. In
// network-install mode only -d (on-disk) and then -a (recover) choose, and -p and -k are ignored.
// Otherwise -d gives the bad on-disk run, then -a gives recover, then -p compatibility, then pre
// hooks, then post hooks, and with none set a plain update.
TEST(UpdaterDispatch, FirstMatchByInstallMode) {
  struct Case {
    bool net, onDisk, recover, compat, pre, post;
    int run;
  } cases[] = {
      {true, false, false, false, false, false, UPDT_RUN_UPDATE},
      {true, true, true, true, true, true, UPDT_RUN_ON_DISK},
      {true, false, true, true, true, false, UPDT_RUN_RECOVER},
      {true, false, false, true, true, true, UPDT_RUN_UPDATE},  // -p, -k ignored
      {false, false, false, false, false, false, UPDT_RUN_UPDATE},
      {false, true, true, true, true, true, UPDT_RUN_BAD_ON_DISK},
      {false, false, true, true, true, true, UPDT_RUN_RECOVER},
      {false, false, false, true, true, true, UPDT_RUN_COMPATIBILITY},
      {false, false, false, false, true, true, UPDT_RUN_PRE_HOOKS},
      {false, false, false, false, false, true, UPDT_RUN_POST_HOOKS},
  };
  for (const auto& c : cases) {
    // Value-initialized, so every field the row does not set is zero.
    UPDT_RUN_SETTINGS s{};
    s.blNetInstall = c.net;
    s.blOnDiskCheck = c.onDisk;
    s.blRecoverCheck = c.recover;
    s.blCompatibilityCheck = c.compat;
    s.blPreHooks = c.pre;
    s.blPostHooks = c.post;
    EXPECT_EQ(UPDTDispatchSelect(s), c.run)
        << "net " << c.net << " d " << c.onDisk << " a " << c.recover << " p " << c.compat
        << " pre " << c.pre << " post " << c.post;
  }
}

// Collects what UPDTPrintUsage writes into a string through open_memstream; if the stream cannot
// be opened, the result is empty.
std::string Usage() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) return {};
  UPDTPrintUsage(out);
  // fclose flushes and makes buf and len final; buf then belongs to this function and is freed
  // after copying.
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

// getline drops each newline and yields no extra empty entry after a final newline, so N
// terminated lines give N entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(UpdaterUsage, BannerThenNineLines) {
  const std::string text = Usage();
  ASSERT_FALSE(text.empty());
  // A final newline makes Lines count exactly the printed lines.
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = Lines(text);
  // One banner line plus the nine golden usage lines.
  ASSERT_EQ(lines.size(), 10u);
  // Banner: 19 characters, the build year, 36 characters.
  ASSERT_EQ(lines[0].size(), 19u + 4u + 36u);
  EXPECT_EQ(lines[0].substr(19, 4), "2017");
  // Drops the banner; the remaining lines must equal the golden copy line for line.
  const std::vector<std::string> usage(lines.begin() + 1, lines.end());
  EXPECT_EQ(usage, kUpdaterUsageGolden);
}

// The banner's texts must not be readable in the program: only their
// scrambled forms are stored.
TEST(UpdaterUsage, BannerTextsAreNotStoredPlain) {
  // head and tail are the banner's texts on either side of the four characters at offset 19.
  const std::string banner = Lines(Usage()).at(0);
  const std::string head = banner.substr(0, 19);
  const std::string tail = banner.substr(23);
  // Reads the test binary's own image; the size check keeps a failed or empty read from letting
  // the absence checks pass trivially.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 10000u);
  EXPECT_EQ(image.find(head), std::string::npos);
  EXPECT_EQ(image.find(tail), std::string::npos);
  std::string headStored = head, tailStored = tail;
  // The stored forms have each head byte lowered by 1 and each tail byte lowered by 3. Finding
  // both in the image while the plain texts are absent shows that the banner is rebuilt from them
  // when printed.
  for (char& c : headStored) c = static_cast<char>(c - 1);
  for (char& c : tailStored) c = static_cast<char>(c - 3);
  EXPECT_NE(image.find(headStored), std::string::npos);
  EXPECT_NE(image.find(tailStored), std::string::npos);
}

}  // namespace
