// Decisions of the normal update run.
#include "updater/updater_sequence.h"


#include <gtest/gtest.h>

namespace {

// One case: the first command-line word, the target volume and the patch directory expected from
// them.
struct DirCase {
  const char* invokedAs;
  const char* volume;
  const char* want;
};

TEST(UPDTPatchDirDerive, DirectoryOfTheFirstWord) {
  const DirCase cases[] = {
      {"/volume1/upd@te/updater", "/volume1", "/volume1/upd@te"},
      {"./updater", "/volume1", "."},
      {"upd@te/updater", "/volume2", "upd@te"},
      {"updater", "/volume2", "/volume2/upd@te"},  // found through PATH
      {"/updater", "/volume1", ""},                // cannot be entered
      {"/a/b/", "/volume1", "/a/b"},
  };
  // A trailing "/" counts as the last one, so "/a/b/" gives "/a/b". A word with no "/" at all
  // falls back to "<volume>/upd@te".
  for (const auto& c : cases) EXPECT_EQ(c.want, UPDTPatchDirDerive(c.invokedAs, c.volume)) << c.invokedAs;
}

// Rollback is due only when both flags are false; either flag alone blocks it.
TEST(UPDTRollbackDue, OnlyAfterPhasePAndOutsideGroupUpdates) {
  EXPECT_EQ(1, UPDTRollbackDue(false, false));
  EXPECT_EQ(0, UPDTRollbackDue(true, false));   // "noflashupdate"
  EXPECT_EQ(0, UPDTRollbackDue(false, true));   // group update
  EXPECT_EQ(0, UPDTRollbackDue(true, true));
}

}  // namespace
