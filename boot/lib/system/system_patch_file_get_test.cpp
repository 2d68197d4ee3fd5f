// Listing the image files of a patch directory.
#include "boot/lib/system/system_patch_file_get.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh directory from mkdtemp, removed with its contents in TearDown.
class PatchFileGet : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/system_patch_file_get_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::string dir_;
};

// Only "zImage" and "rd.gz" should be listed. The excluded images, the subdirectory, the symbolic
// link and the 64-character name (65 bytes with its terminator) are all skipped.
TEST_F(PatchFileGet, ListsRegularImageFilesOnly) {
  for (const char* n : {"zImage", "rd.gz", "hda1.tgz", "checksum.zeto", "indexdb.txz",
                        "zetohdpack_img.txz", "Orvane.sig", "RedBoot.msys"}) {
    Touch(n);
  }
  ASSERT_EQ(0, mkdir((dir_ + "/packages").c_str(), 0755));
  ASSERT_EQ(0, symlink("zImage", (dir_ + "/link").c_str()));
  Touch(std::string(64, 'n'));  // does not fit a slot
  char slots[32][ZETO_PATCH_NAME_SLOT];
  int count = -1;
  ASSERT_EQ(0, VLIBCSystemPatchFileGet(dir_.c_str(), slots, sizeof slots, &count));
  ASSERT_EQ(2, count);
  // Directory order is not fixed, so the names are compared as a set.
  std::set<std::string> got{slots[0], slots[1]};
  EXPECT_EQ((std::set<std::string>{"zImage", "rd.gz"}), got);
}

TEST_F(PatchFileGet, FullSlotsAnswerMinus7) {
  // 33 files against 2048 bytes (32 slots of 64): the 33rd finds no room, so -7 is answered and
  // the 32 names already stored stay.
  for (int i = 0; i < 33; ++i) Touch("img" + std::to_string(i));
  char slots[32][ZETO_PATCH_NAME_SLOT];
  int count = -1;
  EXPECT_EQ(-7, VLIBCSystemPatchFileGet(dir_.c_str(), slots, 2048, &count));
  EXPECT_EQ(32, count);
  std::set<std::string> names;
  for (auto& s : slots) names.insert(s);
  EXPECT_EQ(32u, names.size());

  // A capacity that holds one slot and a part of another stores one name.
  std::vector<char> guard(100 + 64, '\x7f');
  // A capacity of 100 holds one whole slot (64 bytes) plus 36 bytes of another. Only the first
  // slot may be written, so every guard byte from 64 on must still be 0x7f.
  auto* part = reinterpret_cast<char(*)[ZETO_PATCH_NAME_SLOT]>(guard.data());
  EXPECT_EQ(-7, VLIBCSystemPatchFileGet(dir_.c_str(), part, 100, &count));
  EXPECT_EQ(1, count);
  EXPECT_TRUE(std::all_of(guard.begin() + 64, guard.end(), [](char c) { return c == '\x7f'; }));
}

TEST_F(PatchFileGet, BadArguments) {
  char slots[2][ZETO_PATCH_NAME_SLOT];
  int count = 0;
  EXPECT_EQ(-1, VLIBCSystemPatchFileGet(nullptr, slots, sizeof slots, &count));
  EXPECT_EQ(-1, VLIBCSystemPatchFileGet(dir_.c_str(), nullptr, sizeof slots, &count));
  EXPECT_EQ(-1, VLIBCSystemPatchFileGet(dir_.c_str(), slots, 0, &count));
  EXPECT_EQ(-1, VLIBCSystemPatchFileGet(dir_.c_str(), slots, sizeof slots, nullptr));
  // Valid parameters naming a directory that cannot be opened answer -5, not -1.
  EXPECT_EQ(-5, VLIBCSystemPatchFileGet((dir_ + "/missing").c_str(), slots, sizeof slots, &count));
}

}  // namespace
