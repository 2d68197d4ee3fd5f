// What the BIOS mode makes of the answers of the BIOS upgrade.
#include "updater/updater_modes.h"

#include <gtest/gtest.h>

namespace {

TEST(BiosModeOutcome, OnlyUpToDateOrPlacedEndsWithSuccess) {
  struct Case {
    int answer;
    int want;
  } cases[] = {
      {0, UPDT_BIOS_MODE_DONE},          // up to date
      {1, UPDT_BIOS_MODE_DONE},          // new ROM placed
      {-1, UPDT_BIOS_MODE_FAILED},       // nothing placed
      {256, UPDT_BIOS_MODE_COPY_FAILED},  // raw status of a copy that exited 1
      {2, UPDT_BIOS_MODE_COPY_FAILED},
      {0x8b, UPDT_BIOS_MODE_COPY_FAILED},  // copy ended by a signal
      {-2, UPDT_BIOS_MODE_COPY_FAILED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, UPDTBiosModeOutcome(c.answer)) << c.answer;
}

}  // namespace
