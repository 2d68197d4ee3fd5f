// Tokens, section names, marker files, directory listings and line lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/core/test_scratch.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

namespace {

// Copies the items in index order; placeholder items come out as "".
std::vector<std::string> Items(const VLIBCStrList* l) {
  std::vector<std::string> v;
  for (int i = 0; i < l->nItem; ++i) v.emplace_back(VLIBCListGet(l, i));
  return v;
}
// Directory listing order is not fixed, so EnumDir results are compared after sorting.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each case starts from a list holding "before", to show that tokens are appended and that the
// answer counts only the new ones. Runs of delimiters and leading or trailing ones yield no empty
// fields. Empty delims keep the whole text as one token, and empty or delimiter-only text appends
// nothing.
TEST(VLIBCStrTok, SplitsIntoNonEmptyFields) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a b  c", " ", {"a", "b", "c"}},
      {"  lead,trail,, ", " ,", {"lead", "trail"}},
      {"/dev/md2 /volume1\tnormal\n", " \t\n", {"/dev/md2", "/volume1", "normal"}},
      {" \t \t", " \t", {}},
      {"", " ", {}},
      {"whole", "", {"whole"}},
  };
  for (const auto& c : cases) {
    VLIBCListHolder l;
    VLIBCListAppend(l.ptr(), "before");
    EXPECT_EQ(static_cast<int>(c.tokens.size()), VLIBCStrTok(c.text, c.delims, l.ptr())) << c.text;
    std::vector<std::string> expect = {"before"};
    expect.insert(expect.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(expect, Items(l.get())) << c.text;
  }
}

// 500 tokens of about 9 bytes each, plus an 8-byte slot per token, far exceed the default 512-byte
// block, so the list has to be replaced through the handle several times.
TEST(VLIBCStrTok, ManyTokensGrowTheList) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "token" + std::to_string(i) + " ";
  VLIBCListHolder l;
  EXPECT_EQ(500, VLIBCStrTok(text.c_str(), " ", l.ptr()));
  EXPECT_STREQ("token499", l.at(499));
}

// Only a line that starts with "[" in its first column and ends with "]" after trailing space, tab
// and CR is a header. The outer pair is stripped and inner blanks are kept ("[[nested]]" gives
// "[nested]"). Duplicates are kept, and "[]" gives "".
TEST(VLIBCFileEnumSection, ListsHeaderLinesOnly) {
  TestScratchDir dir;
  const std::string path = dir.Write("strings",
                                     "[first]\n"
                                     "key=value\n"
                                     "  [indented]\n"
                                     "[followed] by text\n"
                                     "[ with blanks ]\n"
                                     "[trailing]  \t\r\n"
                                     "#[comment]\n"
                                     "[[nested]]\n"
                                     "[first]\n"
                                     "[]\n"
                                     "[last]");
  VLIBCListHolder l;
  VLIBCListAppend(l.ptr(), "old");
  // The answer is the count afterwards: "old" plus 7 headers makes 8.
  EXPECT_EQ(8, VLIBCFileEnumSection(path.c_str(), l.ptr()));
  EXPECT_EQ((std::vector<std::string>{"old", "first", " with blanks ", "trailing", "[nested]", "first", "", "last"}),
            Items(l.get()));
}

// A header line must fit in 1023 bytes including its newline: "[" + 1020 + "]" + "\n" is 1023 and
// is listed. One byte more makes the whole call answer -1, keeping what was appended before and
// never reaching "[after]". A 5000-byte non-header line is read past without trouble.
TEST(VLIBCFileEnumSection, OverlongHeaderEndsTheListing) {
  TestScratchDir dir;
  const std::string fits = std::string("[").append(1020, 'a').append("]\n");  // 1023 bytes with its newline
  const std::string tooLong = std::string("[").append(1021, 'b').append("]\n");
  const std::string longValue = "key=" + std::string(5000, 'v') + "\n";  // not a header: no limit
  const std::string path = dir.Write("f", longValue + fits + tooLong + "[after]\n");
  VLIBCListHolder l;
  EXPECT_EQ(-1, VLIBCFileEnumSection(path.c_str(), l.ptr()));
  ASSERT_EQ(1, l.count());
  EXPECT_EQ(std::string(1020, 'a'), l.at(0));

  // Clearing the record first shows that the open failure itself records VLIBC_ERR_OPEN.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(-1, VLIBCFileEnumSection((dir / "missing").c_str(), l.ptr()));
  EXPECT_EQ(VLIBC_ERR_OPEN, VLIBCErrGet());
}

// An existing regular file stays untouched: the modification time set by utimensat to 1000000
// seconds survives, and so does the content.
TEST(VLIBCFileTouch, CreatesOrLeavesAlone) {
  TestScratchDir dir;
  const std::string existing = dir.Write("existing", "content");
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, existing.c_str(), old, 0));
  EXPECT_EQ(0, VLIBCFileTouch(existing.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(existing.c_str(), &st));
  EXPECT_EQ(1000000, st.st_mtim.tv_sec);
  EXPECT_EQ("content", TestScratchDir::Read(existing));

  // A missing path becomes an empty regular file.
  const std::string fresh = dir / "fresh";
  EXPECT_EQ(0, VLIBCFileTouch(fresh.c_str()));
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0, st.st_size);
  EXPECT_TRUE(VLIBCFileIsRegular(fresh.c_str()));
}

// A directory, a FIFO and a path under a missing directory all answer -1, yet leave the error
// record at 0.
TEST(VLIBCFileTouch, FailsWhereNoRegularFileCanBe) {
  TestScratchDir dir;
  ASSERT_EQ(0, mkdir((dir / "adir").c_str(), 0755));
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));  // no reader: must not hang
  struct Case {
    std::string path;
  } cases[] = {{dir / "adir"}, {dir / "fifo"}, {dir / "missing/child"}};
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VLIBCFileTouch(c.path.c_str())) << c.path;
    EXPECT_EQ(0, VLIBCErrGet()) << "nothing is recorded for " << c.path;
    EXPECT_FALSE(VLIBCFileIsRegular(c.path.c_str()));
  }
}

// Links are followed: a link to a file counts, but a dangling link and a directory do not, and a
// null path answers false.
TEST(VLIBCFileIsRegular, FollowsLinks) {
  TestScratchDir dir;
  dir.Write("file", "x");
  ASSERT_EQ(0, symlink("file", (dir / "link").c_str()));
  ASSERT_EQ(0, symlink("nothing", (dir / "dangling").c_str()));
  EXPECT_TRUE(VLIBCFileIsRegular((dir / "file").c_str()));
  EXPECT_TRUE(VLIBCFileIsRegular((dir / "link").c_str()));
  EXPECT_FALSE(VLIBCFileIsRegular((dir / "dangling").c_str()));
  EXPECT_FALSE(VLIBCFileIsRegular(dir.path().c_str()));
  EXPECT_FALSE(VLIBCFileIsRegular(nullptr));
}

// The fixture holds one entry of each kind: plain files (one named with a leading "#"), a
// directory, links to a file and to a directory, a dangling link and a FIFO.
class EnumDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("file.txt", "x");
    dir_.Write("#hash@brick", "x");
    ASSERT_EQ(0, mkdir((dir_ / "sub@brick").c_str(), 0755));
    ASSERT_EQ(0, symlink("file.txt", (dir_ / "link").c_str()));
    ASSERT_EQ(0, symlink("sub@brick", (dir_ / "dirlink").c_str()));
    ASSERT_EQ(0, symlink("gone", (dir_ / "dangling@brick").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ / "fifo@brick").c_str(), 0644));
  }
  TestScratchDir dir_;
};

// Flags 0 and both flags give the same result, and each link counts as the kind of its target.
// With a pattern, the name starting with "#" is dropped, because matching goes through
// VLIBCFileLineMatch, which treats such names as comment lines.
TEST_F(EnumDir, KindsAndPatterns) {
  struct Case {
    const char* pattern;
    int flags;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, VLIBC_ENUM_FILE, {"#hash@brick", "file.txt", "link"}},
      {nullptr, VLIBC_ENUM_DIR, {"dirlink", "sub@brick"}},
      {nullptr, 0, {"#hash@brick", "dirlink", "file.txt", "link", "sub@brick"}},
      {nullptr, VLIBC_ENUM_DIR | VLIBC_ENUM_FILE, {"#hash@brick", "dirlink", "file.txt", "link", "sub@brick"}},
      {"@brick", 0, {"sub@brick"}},  // "#..." never matches; fifo and dangling link are no kind
      {"l", 0, {"dirlink", "file.txt", "link"}},
      {"l", VLIBC_ENUM_FILE, {"file.txt", "link"}},
      {"nothing", 0, {}},
  };
  for (const auto& c : cases) {
    VLIBCListHolder l;
    VLIBCListAppend(l.ptr(), "kept");
    const int n = VLIBCFileEnumDir(dir_.path().c_str(), c.pattern, l.ptr(), c.flags);
    // The answer is the list's count afterwards, so the pre-existing "kept" adds one.
    EXPECT_EQ(static_cast<int>(c.names.size()) + 1, n) << (c.pattern ? c.pattern : "-") << " " << c.flags;
    std::vector<std::string> got = Items(l.get());
    EXPECT_EQ("kept", got[0]);
    got.erase(got.begin());
    EXPECT_EQ(c.names, Sorted(got)) << (c.pattern ? c.pattern : "-") << " " << c.flags;
  }
}

// A missing directory records VLIBC_ERR_OPEN; a regular file given as the directory also answers
// -1.
TEST_F(EnumDir, MissingDirectory) {
  VLIBCListHolder l;
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(-1, VLIBCFileEnumDir((dir_ / "none").c_str(), nullptr, l.ptr(), 0));
  EXPECT_EQ(VLIBC_ERR_OPEN, VLIBCErrGet());
  EXPECT_EQ(-1, VLIBCFileEnumDir((dir_ / "file.txt").c_str(), nullptr, l.ptr(), 0));
}

// The pattern may occur anywhere in the line. A line whose first character is "#" or ";" never
// matches, not even an empty pattern. After a leading blank, "#" is no longer first, so " #x"
// matches.
TEST(VLIBCFileLineMatch, AnywhereButNotInComments) {
  struct Case {
    const char* line;
    const char* pattern;
    int match;
  } cases[] = {
      {"volume1@brick", "@brick", 1}, {"@brickstart", "@brick", 1}, {"mid@brickdle", "@brick", 1},
      {"none", "@brick", 0},          {"#x@brick", "@brick", 0},    {";x@brick", "@brick", 0},
      {"#", "", 0},                   {"any", "", 1},               {" #x", "#x", 1},
      {"short", "longer pattern", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, VLIBCFileLineMatch(c.line, c.pattern, 0)) << c.line << " / " << c.pattern;
  }
}

// Lines keep their "\n", a last line without one is kept as it is, and an empty file adds nothing.
// A 2000-byte line splits into 1023 + 977 bytes, and the newline goes with the second piece.
TEST(VLIBCFileReadLines, LinesWithNewlinesAndPieces) {
  TestScratchDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> items;
  } cases[] = {
      {"one\ntwo\nthree", {"one\n", "two\n", "three"}},
      {"one\n\n", {"one\n", "\n"}},
      {"", {}},
      {std::string(2000, 'x') + "\nend\n", {std::string(1023, 'x'), std::string(977, 'x') + "\n", "end\n"}},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same file and reads it into a fresh list.
    const std::string path = dir.Write("lines", c.content);
    VLIBCListHolder l;
    EXPECT_EQ(0, VLIBCFileReadLines(path.c_str(), l.ptr()));
    EXPECT_EQ(c.items, Items(l.get()));
  }
  VLIBCListHolder l;
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(-1, VLIBCFileReadLines((dir / "missing").c_str(), l.ptr()));
  EXPECT_EQ(VLIBC_ERR_OPEN, VLIBCErrGet());
  // A directory opens but cannot be read.
  EXPECT_EQ(-1, VLIBCFileReadLines(dir.path().c_str(), l.ptr()));
}

}  // namespace
