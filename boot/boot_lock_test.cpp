// The mount-table count behind the removal of leftover mounts.
#include "boot/boot_lock.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs a mount-table text with the number of its lines whose second field is exactly
// "/tmp/bootmnt". A path that only shares a prefix does not count, and the same mount point on two
// lines counts twice.
TEST(BootMountCount, CountsExactMountPointsOnly) {
  struct Case {
    const char* mounts;
    int want;
  };
  const Case cases[] = {
      {"", 0},
      {"/dev/zetoboot2 /tmp/bootmnt ext2 rw,relatime 0 0\n", 1},
      {"/dev/zetoboot1 /tmp/bootmnt ext2 rw 0 0\n/dev/zetoboot2 /tmp/bootmnt ext2 rw 0 0\n", 2},
      {"/dev/zetoboot2 /tmp/bootmnt2 ext2 rw 0 0\n/dev/zetoboot2 /tmp/boot ext2 rw 0 0\n", 0},
      {"/dev/md0 /tmpRoot ext2 rw 0 0\n/dev/zetoboot2 /tmp/bootmnt ext2 rw 0 0", 1},  // no final newline
      {"garbage\n\n/tmp/bootmnt\n", 0},  // lines without the fields
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, ZETOBootMountCount(c.mounts, "/tmp/bootmnt")) << c.mounts;
  }
  // A null text or a null mount point counts as no mount at all.
  EXPECT_EQ(0, ZETOBootMountCount(nullptr, "/tmp/bootmnt"));
  EXPECT_EQ(0, ZETOBootMountCount("/dev/x /tmp/bootmnt ext2 rw 0 0\n", nullptr));
}

}  // namespace
