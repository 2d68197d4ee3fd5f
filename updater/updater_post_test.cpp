// Decisions of the post-action: staging method, decompression progress, the
// dump script, the command lines.
#include "updater/updater_post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case pairs the bytes already written and the expected unpacked size in KiB with the
// progress value UPDTDecompressProgress must give.
struct ProgressCase {
  long long outputBytes;
  long long extractKB;
  int want;
};

// The bytes are first truncated to whole KiB, so 1023 bytes of a 1 KiB archive still give 0, and
// any output beyond the expected size is held at 70.
TEST(UPDTDecompressProgress, FollowsTheOutputUpTo70) {
  const ProgressCase cases[] = {
      {0, 1000, 0},
      {500 * 1024, 1000, 35},        // half of the expected size
      {1000 * 1024, 1000, 70},       // all of it
      {1023, 1, 0},                  // below one KiB counts as nothing
      {900 * 1024, 1000, 62},        // 0.7 x 90, truncated
      {5000 * 1024, 1000, 70},       // more than expected: never beyond 70
      {300 * 1024, 0, 0},            // no expected size
      {300 * 1024, -5, 0},
  };
  // A failing case is reported with its byte count and expected size, so one run shows every case
  // that breaks.
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, UPDTDecompressProgress(c.outputBytes, c.extractKB))
        << c.outputBytes << " bytes of " << c.extractKB << " KiB";
  }
}

// Each case pairs the four inputs of UPDTStageMethodChoose with the staging method it must pick.
struct MethodCase {
  bool decompress;
  long long required;
  bool statfsOk;
  unsigned long long freeKB;
  int want;
};

// The boundary pair pins the comparison as >=: 100 KiB needed plus the 10240 KiB margin
// decompresses with exactly 10340 KiB free and falls back to the move with 10339.
TEST(UPDTStageMethodChoose, DecompressesOnlyWithRoomToSpare) {
  const MethodCase cases[] = {
      {true, 0, false, 0, UPDT_STAGE_DECOMPRESS},          // -x: whatever the space
      {false, 0, true, 1ull << 40, UPDT_STAGE_MOVE},       // no size figures
      {false, -3, true, 1ull << 40, UPDT_STAGE_MOVE},
      {false, 100, false, 1ull << 40, UPDT_STAGE_MOVE},    // statfs failed
      {false, 100, true, 100 + 10240, UPDT_STAGE_DECOMPRESS},
      {false, 100, true, 100 + 10239, UPDT_STAGE_MOVE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, UPDTStageMethodChoose(c.decompress, c.required, c.statfsOk, c.freeKB))
        << c.required << " KiB needed, " << c.freeKB << " free";
  }
}

// The four sizes are distinct powers of ten, so a missing or doubled term shows up as a wrong
// digit in 4321.
TEST(UPDTStageRequiredKB, SumsTheFourSizes) {
  UPDT_PATCH_INFO p{};
  p.llExtractSize = 1;
  p.llPackageExtractSize = 20;
  p.llIndexdbExtractSize = 300;
  p.llHdpackImgExtractSize = 4000;
  EXPECT_EQ(4321, UPDTStageRequiredKB(p));
}

// The script is checked by shape rather than content: 431 bytes, 11 newline-ended lines that each
// end in a blank, and only the 5th and 7th lines tab-indented.
TEST(UPDTPgsqlDump, ScriptTextAndBuildLimit) {
  const std::string s(UPDTPgsqlDumpScriptText());
  ASSERT_EQ(431u, s.size());
  std::vector<std::string> lines;
  // Only text up to the last newline is split into lines, so a script without a final newline
  // would fail the line count.
  for (std::size_t from = 0, nl; (nl = s.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(s.substr(from, nl - from));
  }
  ASSERT_EQ(11u, lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(' ', lines[i].back()) << "line " << i + 1;
    EXPECT_EQ(i == 4 || i == 6, lines[i][0] == '\t') << "line " << i + 1;
  }
  EXPECT_EQ("#!/bin/sh ", lines[0]);
  EXPECT_EQ("PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" ", lines[2]);
  EXPECT_EQ("${PGSQL_SCRIPT} stop ", lines[10]);

  // The build limit is inclusive: 5873 and 0 dump, 5874 does not.
  EXPECT_EQ(1, UPDTPgsqlDumpDue(5873));
  EXPECT_EQ(1, UPDTPgsqlDumpDue(0));
  EXPECT_EQ(0, UPDTPgsqlDumpDue(5874));
}

// Paths made only of ordinary characters such as '@' and '/' appear bare; a path with a blank, ';'
// or '$' is wrapped in single quotes, and an embedded quote becomes '\''.
TEST(UPDTStagingCommands, OrdinaryPathsAsTheyStandHostileOnesQuoted) {
  EXPECT_EQ("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/ZetoUpgrade.tar",
            UPDTDecompressCmdBuild("/volume1/upd@te", "/volume1"));
  EXPECT_EQ("/bin/mv -f /volume1/upd@te/packages /volume1/ZetoUpgradePackages",
            UPDTMoveCmdBuild("/volume1/upd@te", "packages", "/volume1", "ZetoUpgradePackages"));
  EXPECT_EQ("/bin/mv -f '/volume1/my patch;rm -rf x/hda1.tgz' /volume1/ZetoUpgrade.tar.gz",
            UPDTMoveCmdBuild("/volume1/my patch;rm -rf x", "hda1.tgz", "/volume1", "ZetoUpgrade.tar.gz"));
  EXPECT_EQ("/usr/bin/xz -cd '/v/it'\\''s/hda1.tgz' > '/vol $(reboot)/ZetoUpgrade.tar'",
            UPDTDecompressCmdBuild("/v/it's", "/vol $(reboot)"));
}

}  // namespace
