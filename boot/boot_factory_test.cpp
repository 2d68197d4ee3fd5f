// The factory partition's threshold rules.
#include "boot/boot_factory.h"

#include <gtest/gtest.h>

namespace {

// The cases fix the accepted range at 1..99: "0" and "100" fall back, a trailing newline still
// parses ("4\n" gives 4), and empty, non-numeric or negative text gives the fallback, here the
// header's 9999 or -1.
TEST(GrubVersionParse, RangeAndFallback) {
  struct {
    const char* text;
    int fallback, want;
  } cases[] = {
      {"1", -1, 1},   {"99", -1, 99},     {"4\n", 9999, 4}, {"0", -1, -1},
      {"100", -1, -1}, {"", 9999, 9999}, {"abc", -1, -1},  {"-3", 9999, 9999},
  };
  // Streaming c.text names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(c.want, ZETOGrubVersionParse(c.text, c.fallback)) << c.text;
  EXPECT_EQ(-1, ZETOGrubVersionParse(nullptr, -1));
}

// A match is a prefix test: "AX310rp+\n" passes, "AX310" without the plus fails, and an empty or
// null version gives 0.
TEST(FvUpdateModel, PrefixOfTheFourModels) {
  EXPECT_TRUE(ZETOFvUpdateModel("AX310+"));
  EXPECT_TRUE(ZETOFvUpdateModel("AX310rp+\n"));
  EXPECT_TRUE(ZETOFvUpdateModel("AX620+"));
  EXPECT_TRUE(ZETOFvUpdateModel("AX620rp+"));
  EXPECT_FALSE(ZETOFvUpdateModel("AX310"));
  EXPECT_FALSE(ZETOFvUpdateModel("BX1019+"));
  EXPECT_FALSE(ZETOFvUpdateModel(""));
  EXPECT_FALSE(ZETOFvUpdateModel(nullptr));
}

// The facts follow the struct's field order: build, the three patch-file flags, hardware version,
// installed and new GRUB versions.
struct PlanCase {
  const char* what;
  ZETO_BOOT1_FACTS facts;
  int grub, startup, fv;
};

// Rows sit on both sides of 5599, 2216 and 3761: at build 5599, installed 3 with new 4 updates
// GRUB, while 4 and 4, an unknown new (-1) or an unknown installed (9999) does not. Below 5599,
// GRUB is due even with no boot loader file.
TEST(BootLoaderPlan, ThresholdEdges) {
  const PlanCase cases[] = {
      // GRUB: build below 5599 whatever the versions; otherwise a newer version.
      {"B 5598 with the boot loader", {5598, 1, 0, 0, "BX1019+", 4, 4}, 1, 0, 0},
      {"B 5599, installed 3 new 4", {5599, 1, 0, 0, "BX1019+", 3, 4}, 1, 0, 0},
      {"B 5599, installed 4 new 4", {5599, 1, 0, 0, "BX1019+", 4, 4}, 0, 0, 0},
      {"B 5599, new version unknown", {5599, 1, 0, 0, "BX1019+", 4, -1}, 0, 0, 0},
      {"B 5599, installed unknown", {5599, 1, 0, 0, "BX1019+", 9999, 99}, 0, 0, 0},
      {"no boot loader, B 5598: still due", {5598, 0, 0, 0, "BX1019+", 5599, 4}, 1, 0, 0},
      {"no boot loader, B 5599", {5599, 0, 0, 0, "BX1019+", 5599, 99}, 0, 0, 0},
      // Startup script: present and build below 2216.
      {"startup B 2215", {2215, 0, 1, 0, "BX1019+", 5599, -1}, 1, 1, 0},
      {"startup B 2216", {2216, 0, 1, 0, "BX1019+", 5599, -1}, 1, 0, 0},
      {"no startup file, B 100", {100, 0, 0, 0, "BX1019+", 5599, -1}, 1, 0, 0},
      // Flash image updater: present, listed model, build below 3761.
      {"fv AX310rp+ B 3760", {3760, 0, 0, 1, "AX310rp+", 5599, -1}, 1, 0, 1},
      {"fv AX310rp+ B 3761", {3761, 0, 0, 1, "AX310rp+", 5599, -1}, 1, 0, 0},
      {"fv other model B 3760", {3760, 0, 0, 1, "BX1019+", 5599, -1}, 1, 0, 0},
      {"fv listed model, no file", {3760, 0, 0, 0, "AX620+", 5599, -1}, 1, 0, 0},
      {"all due", {2000, 1, 1, 1, "AX620rp+", 5, 6}, 1, 1, 1},
      {"nothing due", {9000, 1, 1, 1, "AX620+", 6, 6}, 0, 0, 0},
  };
  for (const PlanCase& c : cases) {
    // Each failure is tagged with the row's label.
    SCOPED_TRACE(c.what);
    const ZETO_BOOT1_PLAN p = ZETOBootLoaderPlan(c.facts);
    EXPECT_EQ(c.grub, p.blGrub);
    EXPECT_EQ(c.startup, p.blStartup);
    EXPECT_EQ(c.fv, p.blFvUpdate);
  }
}

// A null flag pointer gets 21, the value the header gives when the factory partition could not be
// verified or mounted.
TEST(FactoryUpgrade, NullFlag) { EXPECT_EQ(21, UPDTFactoryUpgrade(nullptr)); }

}  // namespace
