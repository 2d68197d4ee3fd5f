// String list: block layout, byte accounting, growth and joining.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

namespace {

// 32 + 8 x count + string bytes + free == size, and the last byte is NUL.
void ExpectConsistent(const VLIBCStrList* l) {
  // end is one past the block; the string area runs from pTop to end.
  const char* end = reinterpret_cast<const char*>(l) + l->nSize;
  // For a fresh 512-byte block this is 32 + 0 + 0 + 480.
  EXPECT_EQ(l->nSize, 32 + 8 * l->nItem + static_cast<int>(end - l->pTop) + l->nFree);
  EXPECT_EQ(end - 1, l->pEmpty);
  EXPECT_EQ('\0', *l->pEmpty);
  EXPECT_EQ(0, l->nMode);
  for (int i = 0; i < l->nItem; ++i) {
    const char* item = VLIBCListItems(l)[i];
    // Every item is either the shared empty string or lies inside the string area.
    EXPECT_TRUE(item == l->pEmpty || (item >= l->pTop && item < end)) << "item " << i;
  }
}

std::vector<std::string> Items(const VLIBCStrList* l) {
  std::vector<std::string> v;
  for (int i = 0; i < l->nItem; ++i) v.emplace_back(VLIBCListGet(l, i));
  return v;
}

// Sizes below 512, negative ones included, are raised to 512. Larger sizes are kept exactly, as
// 3000 shows, and nFree is the size less the 32-byte header.
TEST(VLIBCList, AllocRaisesSmallSizes) {
  struct Case {
    int asked, size;
  } cases[] = {{-5, 512}, {0, 512}, {100, 512}, {512, 512}, {1024, 1024}, {3000, 3000}};
  for (const auto& c : cases) {
    VLIBCListHolder l(c.asked);
    ASSERT_TRUE(l) << c.asked;
    EXPECT_EQ(c.size, l.get()->nSize) << c.asked;
    EXPECT_EQ(c.size - 32, l.get()->nFree) << c.asked;
    EXPECT_EQ(0, l.get()->nItem);
    EXPECT_EQ(reinterpret_cast<char*>(l.get()) + c.size, l.get()->pTop);
    ExpectConsistent(l.get());
  }
}

// "ab" takes 3 bytes with its NUL plus an 8-byte slot: 480 - 11 = 469. A stored "" takes its
// 1-byte NUL plus a slot, which is 9.
TEST(VLIBCList, AppendTwoLettersCostsElevenBytes) {
  VLIBCListHolder l(0);
  ASSERT_EQ(480, l.get()->nFree);
  EXPECT_EQ(0, VLIBCListAppend(l.ptr(), "ab"));
  EXPECT_EQ(469, l.get()->nFree);
  EXPECT_STREQ("ab", VLIBCListGet(l.get(), 0));
  // The first string is copied to the very end: its NUL is the block's last byte.
  EXPECT_EQ(l.get()->pEmpty - 2, VLIBCListGet(l.get(), 0));
  EXPECT_EQ(1, VLIBCListAppend(l.ptr(), ""));
  EXPECT_EQ(469 - 9, l.get()->nFree);
  ExpectConsistent(l.get());
}

// Placeholders 0 to 4 each take only an 8-byte slot pointing at pEmpty, and "five" takes 5 + 8, so
// 480 - 13 - 40 = 427 bytes are left.
TEST(VLIBCList, InsertBeyondEndPadsWithPlaceholders) {
  VLIBCListHolder l(512);
  EXPECT_EQ(5, VLIBCListInsert(l.ptr(), 5, "five"));
  ASSERT_EQ(6, l.count());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(l.get()->pEmpty, VLIBCListGet(l.get(), i)) << i;
    EXPECT_STREQ("", VLIBCListGet(l.get(), i));
  }
  EXPECT_STREQ("five", VLIBCListGet(l.get(), 5));
  EXPECT_EQ(480 - (5 + 8) - 5 * 8, l.get()->nFree);
  EXPECT_EQ(-1, VLIBCListFind(l.get(), ""));  // placeholders are never found
  EXPECT_EQ(5, VLIBCListFind(l.get(), "five"));
  // A stored empty text is an item of its own and is found.
  EXPECT_EQ(6, VLIBCListAppend(l.ptr(), ""));
  EXPECT_EQ(6, VLIBCListFind(l.get(), ""));
  ExpectConsistent(l.get());
}

// Inserting at index 3, equal to the count, is the same as appending.
TEST(VLIBCList, InsertInTheMiddleShiftsLaterItems) {
  struct Case {
    int index;
    std::vector<std::string> expect;
  } cases[] = {
      {0, {"x", "a", "b", "c"}},
      {1, {"a", "x", "b", "c"}},
      {3, {"a", "b", "c", "x"}},
  };
  for (const auto& c : cases) {
    VLIBCListHolder l;
    for (const char* s : {"a", "b", "c"}) VLIBCListAppend(l.ptr(), s);
    EXPECT_EQ(c.index, VLIBCListInsert(l.ptr(), c.index, "x"));
    EXPECT_EQ(c.expect, Items(l.get())) << c.index;
    ExpectConsistent(l.get());
  }
}

// Starting with placeholders checks that they point at the new block's pEmpty after every growth.
// 3000 items of roughly 18 bytes each drive the block through several doublings from 512.
TEST(VLIBCList, GrowthDoublesKeepsOrderAndReplacesHandle) {
  VLIBCListHolder l(512);
  VLIBCListInsert(l.ptr(), 2, "second-slot");  // placeholders 0 and 1 must survive growth
  std::vector<int> sizes = {l.get()->nSize};
  std::vector<std::string> expect = {"", "", "second-slot"};
  int handleChanges = 0;
  for (int i = 0; i < 3000; ++i) {
    VLIBCStrList* before = l.get();
    std::string s = "item-" + std::to_string(i);
    ASSERT_EQ(static_cast<int>(expect.size()), VLIBCListAppend(l.ptr(), s.c_str()));
    expect.push_back(s);
    if (l.get() != before) {
      ++handleChanges;
      sizes.push_back(l.get()->nSize);
      ExpectConsistent(l.get());
    }
  }
  EXPECT_GE(handleChanges, 5);
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i - 1] * 2, sizes[i]);
  EXPECT_EQ(512, sizes[0]);
  EXPECT_EQ(expect, Items(l.get()));
  EXPECT_EQ(l.get()->pEmpty, VLIBCListGet(l.get(), 0));
  EXPECT_EQ(l.get()->pEmpty, VLIBCListGet(l.get(), 1));
  ExpectConsistent(l.get());
}

TEST(VLIBCList, ExpandRepacksAndDropsRemovedBytes) {
  VLIBCListHolder l(512);
  for (const char* s : {"alpha", "beta", "gamma"}) VLIBCListAppend(l.ptr(), s);
  VLIBCListInsert(l.ptr(), 4, "delta");  // slot 3 is a placeholder
  EXPECT_STREQ("beta", VLIBCListRemove(l.get(), 1));
  // release() hands the block to Expand, which frees it; the holder must not free it again, so the
  // unique_ptr owns the result instead.
  VLIBCStrList* bigger = VLIBCListExpand(l.release());
  ASSERT_NE(nullptr, bigger);
  std::unique_ptr<VLIBCStrList, decltype(&VLIBCListFree)> owner(bigger, &VLIBCListFree);
  EXPECT_EQ(1024, bigger->nSize);
  // The bytes of the removed "beta" are not copied, and the placeholder costs only its slot: 1024
  // - 32 - 14 - 14 - 8 - 14 = 942.
  EXPECT_EQ((std::vector<std::string>{"alpha", "gamma", "", "delta"}), Items(bigger));
  // alpha, gamma and delta with slots, plus one slot for the placeholder.
  EXPECT_EQ(1024 - 32 - (8 + 6) - (8 + 6) - 8 - (8 + 6), bigger->nFree);
  // Item 0 sits nearest the end of the block.
  EXPECT_EQ(bigger->pEmpty - 5, VLIBCListGet(bigger, 0));
  ExpectConsistent(bigger);
}

// Each append copies text that lives inside the list's own block. Forty-one 41-byte strings with
// slots need about 2000 bytes, so the block is replaced during the loop, and every copy must still
// read 40 'z's.
TEST(VLIBCList, AppendOfAnItemOfTheSameListAcrossGrowth) {
  VLIBCListHolder l(512);
  VLIBCListAppend(l.ptr(), std::string(40, 'z').c_str());
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(i + 1, VLIBCListAppend(l.ptr(), VLIBCListGet(l.get(), i)));
  }
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(std::string(40, 'z'), VLIBCListGet(l.get(), i));
  ExpectConsistent(l.get());
}

// Remove gives back only the 8-byte slot; the string bytes stay in the area until a repack, so
// nFree rises by exactly 8.
TEST(VLIBCList, RemoveShiftsDownAndReturnsTheText) {
  VLIBCListHolder l;
  for (const char* s : {"one", "two", "three"}) VLIBCListAppend(l.ptr(), s);
  const int freeBefore = l.get()->nFree;
  EXPECT_STREQ("one", VLIBCListRemove(l.get(), 0));
  EXPECT_EQ((std::vector<std::string>{"two", "three"}), Items(l.get()));
  EXPECT_EQ(freeBefore + 8, l.get()->nFree);
  EXPECT_STREQ("three", VLIBCListRemove(l.get(), 1));
  EXPECT_EQ((std::vector<std::string>{"two"}), Items(l.get()));
  ExpectConsistent(l.get());
}

// 200 copies of a 10-byte string with slots, about 3600 bytes, force growth beyond 512. Clear then
// resets nFree to size - 32 and keeps the grown size.
TEST(VLIBCList, ClearKeepsSizeAfterGrowth) {
  VLIBCListHolder l;
  for (int i = 0; i < 200; ++i) VLIBCListAppend(l.ptr(), "some text");
  const int size = l.get()->nSize;
  ASSERT_GT(size, 512);
  VLIBCListClear(l.get());
  EXPECT_EQ(0, l.count());
  EXPECT_EQ(size, l.get()->nSize);
  EXPECT_EQ(size - 32, l.get()->nFree);
  ExpectConsistent(l.get());
  EXPECT_EQ(0, VLIBCListAppend(l.ptr(), "again"));
  EXPECT_STREQ("again", VLIBCListGet(l.get(), 0));
  VLIBCListClear(nullptr);  // ignored
}

// The failure is recorded under the unit "list_insert", and the handle, count and free bytes stay
// exactly as they were.
TEST(VLIBCList, FailedInsertLeavesTheListAlone) {
  VLIBCListHolder l;
  VLIBCListAppend(l.ptr(), "kept");
  VLIBCStrList* before = l.get();
  const int freeBefore = l.get()->nFree;
  VLIBCErrSet(0, nullptr, 0);
  // So many placeholder slots that no 32-bit block could hold them.
  EXPECT_EQ(-1, VLIBCListInsert(l.ptr(), INT_MAX, "x"));
  EXPECT_EQ(VLIBC_ERR_OUT_OF_MEMORY, VLIBCErrGet());
  EXPECT_STREQ("list_insert", VLIBCErrGetFile());
  EXPECT_EQ(before, l.get());
  EXPECT_EQ(1, l.count());
  EXPECT_EQ(freeBefore, l.get()->nFree);
  EXPECT_STREQ("kept", VLIBCListGet(l.get(), 0));
}

// size includes the terminating NUL, so "a--b" needs 5. With 4 the answer is -1, and the buffer
// keeps only the pieces that fitted whole ("a" without "--"). An empty list answers 0, and an
// empty item still gets both separators, as in "x//y".
TEST(VLIBCList, DumpToStrJoinsOrReportsTooSmall) {
  struct Case {
    std::vector<std::string> items;
    const char* sep;
    int size;
    int ret;
    const char* text;  // buffer afterwards
    int err;
  } cases[] = {
      {{"a", "b"}, "--", 5, 4, "a--b", 0},
      {{"a", "b"}, "--", 4, -1, "a", VLIBC_ERR_OUT_BUFFER_SMALL},
      {{"a", "b"}, "", 3, 2, "ab", 0},
      {{"abc"}, ",", 3, -1, "", VLIBC_ERR_OUT_BUFFER_SMALL},
      {{}, ",", 1, 0, "", 0},
      {{"x", "", "y"}, "/", 16, 4, "x//y", 0},
  };
  for (const auto& c : cases) {
    VLIBCListHolder l;
    for (const auto& s : c.items) VLIBCListAppend(l.ptr(), s.c_str());
    char buf[16];
    // Filling the buffer with 'Q' lets the final loop show that every byte up to size was cleared,
    // not just the terminator.
    memset(buf, 'Q', sizeof buf);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(c.ret, VLIBCListDumpToStr(l.get(), c.sep, buf, c.size)) << c.text;
    EXPECT_STREQ(c.text, buf);
    EXPECT_EQ(c.err, VLIBCErrGet()) << c.text;
    for (int i = static_cast<int>(strlen(c.text)); i < c.size; ++i) EXPECT_EQ('\0', buf[i]) << i;
  }
}

}  // namespace
