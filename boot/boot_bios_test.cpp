// BIOS decisions: the ROM for the board, the build limit, the RC power
// choice, and the command encodings.
#include "boot/boot_bios.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each row gives the reader's answer, its text, whether each ROM file exists, the expected ROM and
// the expected r2-missing flag.
TEST(BiosRomSelect, Revisions) {
  struct {
    const char* what;
    int revRc;
    const char* rev;
    int r2, rom;
    const char* want;
    int r2Missing;
  } cases[] = {
      {"r2 with bios_r2.ROM", 0, "r2", 1, 1, "bios_r2.ROM", 0},
      {"r2 without bios_r2.ROM fails even with bios.ROM", 0, "r2", 0, 1, nullptr, 1},
      {"first revision", 0, "", 1, 1, "bios.ROM", 0},
      {"other revision", 0, "r3", 1, 1, "bios.ROM", 0},
      {"no revision file", -1, "", 1, 1, "bios.ROM", 0},
      {"no revision file, text r2 is not trusted", -1, "r2", 0, 1, "bios.ROM", 0},
      {"first revision without bios.ROM", 0, "", 1, 0, nullptr, 0},
      {"R2 is not r2", 0, "R2", 1, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting at -1 shows a selector that leaves the flag unset on some path.
    int r2Missing = -1;
    const char* rom = ZETOBiosRomSelect(c.revRc, c.rev, c.r2, c.rom, &r2Missing);
    if (c.want == nullptr) {
      EXPECT_EQ(nullptr, rom);
    } else {
      ASSERT_NE(nullptr, rom);
      EXPECT_STREQ(c.want, rom);
    }
    EXPECT_EQ(c.r2Missing, r2Missing);
  }
}

// Each row gives the query answer, hardware version and build, then the expected limit, RC power
// choice and upgrade decision.
TEST(BiosPlan, LimitsAndRcPower) {
  struct {
    int query;
    const char* hw;
    int build;
    int limit, rc, upgrade;
  } cases[] = {
      {2, "BX1019+", 2655, 2656, 0, 1},
      {2, "BX1019+", 2656, 2656, 0, 0},
      {1, "BX1019+", 3760, 3761, 1, 1},
      {1, "BX1019+", 3761, 3761, 1, 0},
      {-1, "BX1019+", 3760, 3761, 1, 1},  // query failed: "any other answer"
      {0, "BX1019+", 3000, 3761, 1, 1},
      {2, "BX840+", 3000, 3761, 0, 1},  // higher limit, RC power still untouched
      {2, "BX840+", 3761, 3761, 0, 0},
      {1, "BX840+", 3760, 3761, 1, 1},
      {2, "BX840", 3000, 2656, 0, 0},
  };
  for (const auto& c : cases) {
    // A label such as "BX840+ q2 B3000" names the failing row.
    SCOPED_TRACE(std::string(c.hw) + " q" + std::to_string(c.query) + " B" + std::to_string(c.build));
    const ZETO_BIOS_PLAN p = ZETOBiosPlan(c.query, c.hw, c.build);
    EXPECT_EQ(c.limit, p.limit);
    EXPECT_EQ(c.rc, p.blRcPowerOn);
    EXPECT_EQ(c.upgrade, p.blUpgrade);
  }
}

TEST(HwCommand, RecordAndRequests) {
  EXPECT_EQ(0xC0904B01UL, (unsigned long)ZETO_BIOS_IOC_CMD);
  EXPECT_EQ(0xC0044BDAUL, (unsigned long)ZETO_BIOS_IOC_MODEL);

  ZETO_HW_CMD cmd;
  // Filling with 0x5a first proves that ZETOHwCmdFill clears every byte it does not copy.
  memset(&cmd, 0x5a, sizeof cmd);
  ZETOHwCmdFill(&cmd, ZETO_HW_CMD_RCPOWER_ON, 0, nullptr);
  EXPECT_EQ(0x5500, cmd.code);
  EXPECT_EQ(0, cmd.len);
  for (char c : cmd.data) ASSERT_EQ(0, c);

  const std::string longData(200, 'x');
  ZETOHwCmdFill(&cmd, 7, 200, longData.c_str());
  EXPECT_EQ(200, cmd.len);
  // A 200-byte string keeps len 200 but copies only 127 bytes.
  EXPECT_EQ(std::string(127, 'x'), std::string(cmd.data, 127));
  EXPECT_EQ(0, cmd.data[127]);

  // len 3 cuts "abcdef" to three bytes, and the cleared rest terminates the string.
  ZETOHwCmdFill(&cmd, 7, 3, "abcdef");
  EXPECT_EQ("abc", std::string(cmd.data));
}

TEST(HwCommand, SerialBytes) {
  EXPECT_STREQ("q", ZETOHwCmdSerialBytes(ZETO_HW_CMD_RCPOWER_ON));
  EXPECT_STREQ("p", ZETOHwCmdSerialBytes(ZETO_HW_CMD_RCPOWER_OFF));
  EXPECT_EQ(nullptr, ZETOHwCmdSerialBytes(0x5700));
  // The null-data check answers before any device is opened, so this runs without the hardware.
  EXPECT_EQ(-1, VLIBCHwCommandSend(ZETO_HW_CMD_RCPOWER_ON, 3, nullptr));
}

}  // namespace
