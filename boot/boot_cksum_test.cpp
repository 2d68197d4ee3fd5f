// Decisions of the checksum manifest: sampling plan, line and trailer
// parsing, the text comparison with the tool's line, line selection and the
// sampler on real files.
#include "boot/boot_cksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// One row of the plan table: the inputs of ZETOCksumSamplePlan (mode, lstat size, key, random
// value) and the expected return code, offset, sum and read length.
struct PlanCase {
  const char* what;
  mode_t mode;
  int64_t size, key;
  long rnd;
  int rc;
  int64_t offset, sum;
  int readLen;
};

// For a regular file the offset is key minus size, or the random value modulo the size when the
// key is negative, then pulled back so the read stays inside the file. For example, size 100 with
// random 1234 gives offset 34, and key 99 gives -1, which is rejected with ZETO_CKSUM_ERR_OFFSET.
// Devices, fifos and empty files read nothing and get fixed offset and sum values. A link also
// reads nothing, and its sum equals its offset.
TEST(CksumSamplePlan, Table) {
  const PlanCase cases[] = {
      {"block device", S_IFBLK, 4096, 5, 0, 0, 117, 2552, 0},
      {"character device", S_IFCHR, 0, -1, 7, 0, 130, 1814, 0},
      {"fifo", S_IFIFO, 0, 999, 0, 0, 51, 1824, 0},
      {"empty regular file", S_IFREG, 0, 12, 0, 0, 0, 2767, 0},
      {"empty directory size 0", S_IFDIR, 0, -1, 3, 0, 0, 2767, 0},
      {"3-byte file, key 3 -> offset 0", S_IFREG, 3, 3, 0, 0, 0, 0, 3},
      {"3-byte file, random 2 pulled back to 0", S_IFREG, 3, -1, 2, 0, 0, 0, 3},
      {"10-byte file, random 8 pulled back to 4", S_IFREG, 10, -1, 8, 0, 4, 0, 4},
      {"10-byte file, random 6 fits", S_IFREG, 10, -1, 6, 0, 6, 0, 4},
      {"10-byte file, random 7 pulled back to 3", S_IFREG, 10, -1, 7, 0, 3, 0, 4},
      {"10-byte file, key 14 stays at 4", S_IFREG, 10, 14, 0, 0, 4, 0, 4},
      {"5-byte file, offset 3 -> size - 4", S_IFREG, 5, 8, 0, 0, 1, 0, 4},
      {"random is taken modulo the size", S_IFREG, 100, -1, 1234, 0, 34, 0, 4},
      {"key below the size: negative offset", S_IFREG, 100, 99, 0, ZETO_CKSUM_ERR_OFFSET, 0, 0, 0},
      {"link: offset is the sum, no pull-back", S_IFLNK, 6, 11, 0, 0, 5, 5, 0},
      {"link with negative offset", S_IFLNK, 6, 2, 0, ZETO_CKSUM_ERR_OFFSET, 0, 0, 0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZETO_CKSUM_PLAN p;
    ASSERT_EQ(c.rc, ZETOCksumSamplePlan(c.mode, c.size, c.key, c.rnd, &p));
    // A failing case only checks the code, since the plan may be only partly filled.
    if (c.rc != 0) continue;
    EXPECT_EQ(c.offset, p.offset);
    EXPECT_EQ(c.readLen, p.readLen);
    // The sum is final only when nothing is read; otherwise the sampler adds up readLen bytes
    // later.
    if (c.readLen == 0) {
      EXPECT_EQ(c.sum, p.sum);
    }
    // Devices and fifos report size 0 whatever lstat gave (the block device row passes 4096);
    // every other type keeps its size.
    EXPECT_EQ(S_ISBLK(c.mode) || S_ISCHR(c.mode) || S_ISFIFO(c.mode) ? 0 : c.size, p.size);
  }
}

// A written key (size + pulled-back offset) must give the same position
// when verified, for every random value.
TEST(CksumSamplePlan, WrittenKeyReproducesOffset) {
  // Sizes 1 to 40 and random values up to three times the size cover the modulo wrap and each
  // pull-back, including files shorter than four bytes.
  for (int64_t size = 1; size <= 40; ++size) {
    for (long rnd = 0; rnd < 3 * size; ++rnd) {
      ZETO_CKSUM_PLAN w, v;
      ASSERT_EQ(0, ZETOCksumSamplePlan(S_IFREG, size, -1, rnd, &w));
      ASSERT_EQ(0, ZETOCksumSamplePlan(S_IFREG, size, size + w.offset, 0, &v));
      ASSERT_EQ(w.offset, v.offset) << "size " << size << " rnd " << rnd;
      // The written plan's read window must also end inside the file.
      ASSERT_LE(w.offset + w.readLen, size);
    }
  }
}

TEST(CksumLine, ParseFieldsAndLimits) {
  ZETO_CKSUM_LINE l;
  // Leading blanks and runs of spaces or tabs separate the fields; words after the fifth field are
  // ignored.
  ASSERT_EQ(0, ZETOCksumLineParse("\t 123  456\tzImage 460 99 trailing words\n", &l));
  EXPECT_STREQ("123", l.szCksum);
  EXPECT_STREQ("456", l.szSize);
  EXPECT_STREQ("zImage", l.szName);
  EXPECT_STREQ("460", l.szKey);
  EXPECT_STREQ("99", l.szSum);

  // Four fields, or an empty line, leave the sample sum missing and fail.
  EXPECT_EQ(ZETO_CKSUM_ERR_FORMAT, ZETOCksumLineParse("123 456 zImage 460\n", &l));
  EXPECT_EQ(ZETO_CKSUM_ERR_FORMAT, ZETOCksumLineParse("", &l));

  // A field over its limit is cut there; the rest starts the next field.
  ASSERT_EQ(0, ZETOCksumLineParse("1234567890123456789 5 name 6 7\n", &l));
  // The 19-digit checksum is cut after 15 characters, so the remaining "6789" becomes the size and
  // "5" shifts into the name field.
  EXPECT_STREQ("123456789012345", l.szCksum);
  EXPECT_STREQ("6789", l.szSize);
  EXPECT_STREQ("5", l.szName);
}

// A trailer needs a leading "#" and the case-sensitive marker, with optional blanks between them,
// and all three totals must equal 10, 20 and 30. Words after the totals are accepted.
TEST(CksumTrailer, Table) {
  struct {
    const char* line;
    int rc;
  } cases[] = {
      {"# Zetocksum 10 20 30\n", 0},
      {"#Zetocksum\t10\t20\t30", 0},
      {"#  Zetocksum 10 20 30 anything after\n", 0},
      {"# Zetocksum 11 20 30\n", ZETO_CKSUM_ERR_FORMAT},
      {"# Zetocksum 10 21 30\n", ZETO_CKSUM_ERR_FORMAT},
      {"# Zetocksum 10 20 31\n", ZETO_CKSUM_ERR_FORMAT},
      {"# Zetocksum 10 20\n", ZETO_CKSUM_ERR_FORMAT},
      {"# zetocksum 10 20 30\n", ZETO_CKSUM_ERR_FORMAT},
      {"# a comment\n", ZETO_CKSUM_ERR_FORMAT},
      {"Zetocksum 10 20 30\n", ZETO_CKSUM_ERR_FORMAT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, ZETOCksumTrailerCheck(c.line, 10, 20, 30)) << c.line;
  }
}

// Equal numbers written with a leading zero still differ, because the fields are compared as text;
// an empty tool line has no fields and fails.
TEST(CksumCompare, FieldsAreComparedAsText) {
  EXPECT_EQ(0, ZETOCksumCompareLine("123 100 zImage\n", "123", "100"));
  EXPECT_EQ(ZETO_CKSUM_ERR_FORMAT, ZETOCksumCompareLine("0123 100 zImage\n", "123", "100"));
  EXPECT_EQ(ZETO_CKSUM_ERR_FORMAT, ZETOCksumCompareLine("123 100 zImage\n", "123", "0100"));
  EXPECT_EQ(ZETO_CKSUM_ERR_FORMAT, ZETOCksumCompareLine("", "123", "100"));
  EXPECT_EQ(0, ZETOCksumCompareLine("0 0\n", "0", "0"));
}

class CksumFiles : public ::testing::Test {
 protected:
  // SetUp runs for each test, so each test gets its own mkdtemp directory for its files, fifo and
  // link.
  void SetUp() override {
    char tmpl[] = "/tmp/boot_cksum_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    // Opening the stream truncates, so writing an existing name replaces its content.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(CksumFiles, SampleReadsTheBytesAtTheOffset) {
  // Key 3 on a 3-byte file gives offset 0 and reads all three bytes: 1 + 2 + 3 = 6. The key comes
  // back holding the offset.
  Write("three", "\x01\x02\x03");
  int64_t key = 3, sum = 0, size = 0;
  ASSERT_EQ(0, ZETOCksumSample(Path("three").c_str(), &key, &sum, &size));
  EXPECT_EQ(0, key);
  EXPECT_EQ(6, sum);
  EXPECT_EQ(3, size);

  Write("ten", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\xff", 10));
  key = 14;  // offset 4: bytes 4..7
  ASSERT_EQ(0, ZETOCksumSample(Path("ten").c_str(), &key, &sum, &size));
  EXPECT_EQ(4, key);
  EXPECT_EQ(4 + 5 + 6 + 7, sum);
  // Bytes are summed as unsigned, so 0xff adds 255.
  key = 10 + 6;  // offset 6: bytes 6, 7, 8, 0xff read as unsigned
  ASSERT_EQ(0, ZETOCksumSample(Path("ten").c_str(), &key, &sum, &size));
  EXPECT_EQ(6 + 7 + 8 + 255, sum);

  // Writing: a random offset that verification reproduces.
  key = -1;
  ASSERT_EQ(0, ZETOCksumSample(Path("ten").c_str(), &key, &sum, &size));
  // A writer stores size + offset as the key, and verifying with that key must land on the same
  // offset and sum.
  int64_t vkey = size + key, vsum = 0, vsize = 0;
  ASSERT_EQ(0, ZETOCksumSample(Path("ten").c_str(), &vkey, &vsum, &vsize));
  EXPECT_EQ(key, vkey);
  EXPECT_EQ(sum, vsum);
}

TEST_F(CksumFiles, SampleFileTypesAndErrors) {
  int64_t key = 0, sum = 0, size = 0;
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
  ASSERT_EQ(0, ZETOCksumSample(Path("fifo").c_str(), &key, &sum, &size));
  // Nothing is read from a fifo: its key and sum come back as the plan table's fixed values, and
  // its size as 0.
  EXPECT_EQ(51, key);
  EXPECT_EQ(1824, sum);
  EXPECT_EQ(0, size);

  key = 5;
  ASSERT_EQ(0, ZETOCksumSample("/dev/null", &key, &sum, &size));
  EXPECT_EQ(130, key);
  EXPECT_EQ(1814, sum);

  Write("empty", "");
  key = 77;
  ASSERT_EQ(0, ZETOCksumSample(Path("empty").c_str(), &key, &sum, &size));
  EXPECT_EQ(2767, sum);

  // The link's lstat size is the length of its target text, 12, so key 19 gives offset 7, which is
  // also the sum.
  ASSERT_EQ(0, symlink("target-of-12", Path("link").c_str()));
  key = 12 + 7;
  ASSERT_EQ(0, ZETOCksumSample(Path("link").c_str(), &key, &sum, &size));
  EXPECT_EQ(12, size);
  EXPECT_EQ(7, key);
  EXPECT_EQ(7, sum);

  key = 0;
  EXPECT_EQ(ZETO_CKSUM_ERR_LSTAT, ZETOCksumSample(Path("missing").c_str(), &key, &sum, &size));
  Write("five", "12345");
  key = 4;
  // Key 4 on a 5-byte file gives offset -1.
  EXPECT_EQ(ZETO_CKSUM_ERR_OFFSET, ZETOCksumSample(Path("five").c_str(), &key, &sum, &size));
  key = 5 + 40;  // far past the end: fewer bytes than asked for
  // Offset 40 lies past the end of five bytes, so the read comes back short.
  EXPECT_EQ(ZETO_CKSUM_ERR_READ, ZETOCksumSample(Path("five").c_str(), &key, &sum, &size));
  Write("unreadable", "1234");
  ASSERT_EQ(0, chmod(Path("unreadable").c_str(), 0));
  // Root is not held back by mode bits, so the open failure is checked only for other users.
  if (geteuid() != 0) {
    key = 4;
    EXPECT_EQ(ZETO_CKSUM_ERR_OPEN, ZETOCksumSample(Path("unreadable").c_str(), &key, &sum, &size));
  }
}

TEST_F(CksumFiles, SelectLinesMatchesTheNameFieldOnly) {
  // The manifest mixes case variants of one name, a name that "." would match as a pattern, a
  // trailer, and a last line without a newline.
  Write("checksum.zeto",
        "1 10 zImage 12 40\n"
        "2 20 ZIMAGE.old 22 41\n"
        "3 30 rd.gz 33 42\n"
        "4 40 rdXgz 44 43\n"
        "5 50 zimage 55 44\n"
        "# Zetocksum 150 166 210\n"
        "6 60 tail 66 45");
  const std::string out = Path("out");
  EXPECT_EQ(0, ZETOCksumSelectLines(Path("checksum.zeto").c_str(), "zImage", out.c_str(), false));
  // Matching ignores case but needs the whole name field, so "ZIMAGE.old" is not taken.
  EXPECT_EQ("1 10 zImage 12 40\n5 50 zimage 55 44\n", Read("out"));
  // "." is no pattern: rdXgz is not rd.gz.
  EXPECT_EQ(0, ZETOCksumSelectLines(Path("checksum.zeto").c_str(), "rd.gz", out.c_str(), true));
  EXPECT_EQ("1 10 zImage 12 40\n5 50 zimage 55 44\n3 30 rd.gz 33 42\n", Read("out"));
  // The trailer is never taken; a last line without newline gets one.
  EXPECT_EQ(1, ZETOCksumSelectLines(Path("checksum.zeto").c_str(), "Zetocksum", out.c_str(), true));
  EXPECT_EQ(0, ZETOCksumSelectLines(Path("checksum.zeto").c_str(), "tail", out.c_str(), false));
  EXPECT_EQ("6 60 tail 66 45\n", Read("out"));
  // No match replaces with nothing, like a shell redirection.
  EXPECT_EQ(1, ZETOCksumSelectLines(Path("checksum.zeto").c_str(), "vendor", out.c_str(), false));
  EXPECT_EQ("", Read("out"));
  // A missing manifest and an output in a missing directory both give 2.
  EXPECT_EQ(2, ZETOCksumSelectLines(Path("none").c_str(), "zImage", out.c_str(), true));
  EXPECT_EQ(2, ZETOCksumSelectLines(Path("checksum.zeto").c_str(), "zImage",
                                    Path("no/such/dir/out").c_str(), true));
}

TEST(CksumVerifyArgs, NullOrEmptyDirectory) {
  EXPECT_EQ(ZETO_CKSUM_ERR_DIR, ZETOCksumVerify(nullptr));
  EXPECT_EQ(ZETO_CKSUM_ERR_DIR, ZETOCksumVerify(""));
  // The wrapper turns the directory error into -1; mask 0 selects no manifest and also gives -1.
  EXPECT_EQ(-1, ZETOBootVerifyPatch(""));
  EXPECT_EQ(-1, ZETOFactoryVerifyPatch(0));
}

}  // namespace
