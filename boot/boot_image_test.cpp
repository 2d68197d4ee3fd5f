// Which patch files the install removes from the boot partition.
#include "boot/boot_image.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// "updater" and "VERSION" are removed on any boot medium, "hda1.tgz" only when not booting from
// eMMC; the match is case sensitive, and null gives 0.
TEST(BootImageNonImage, EmmcMakesHda1AnImage) {
  EXPECT_TRUE(ZETOBootImageIsNonImage("updater", 0));
  EXPECT_TRUE(ZETOBootImageIsNonImage("VERSION", 1));
  EXPECT_TRUE(ZETOBootImageIsNonImage("hda1.tgz", 0));
  EXPECT_FALSE(ZETOBootImageIsNonImage("hda1.tgz", 1));
  EXPECT_FALSE(ZETOBootImageIsNonImage("zImage", 0));
  EXPECT_FALSE(ZETOBootImageIsNonImage("version", 0));
  EXPECT_FALSE(ZETOBootImageIsNonImage(nullptr, 0));
}

// The shipped table has every blPresent at 0, since ZETOBootInitPatch sets them on a copy; only
// vendor/vender has two names; three rows are required.
TEST(BootImageTable, OnlyVendorRowHasTwoNames) {
  int differing = 0, required = 0;
  for (const ZETO_BOOT_IMAGE& row : g_zetoBootImageTable) {
    EXPECT_EQ(0, row.blPresent);
    if (strcmp(row.szItemName, row.szFileName) != 0) {
      ++differing;
      EXPECT_STREQ("vendor", row.szItemName);
      EXPECT_STREQ("vender", row.szFileName);
    }
    required += row.blRequired;
  }
  EXPECT_EQ(1, differing);
  EXPECT_EQ(3, required);
}

// A null table is answered with -1 before any file is touched.
TEST(BootImageArgs, NullTable) {
  EXPECT_EQ(-1, ZETOBootInitPatch(nullptr, 8));
  EXPECT_EQ(-1, UPDTBootImageBackup(nullptr, 8));
  EXPECT_EQ(-1, UPDTBootImageRestore(nullptr, 8));
}

}  // namespace
