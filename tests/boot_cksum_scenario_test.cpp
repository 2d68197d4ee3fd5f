// The manifest verifier and writer on the simulated appliance, with the
// appliance's checksum tool and "/tmp/cksum.tmp".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "boot_scenario_util.h"
#include "sim/sim.h"

namespace {

using boottest::ManifestLine;
using boottest::ToolFields;

// Every file these tests write, and the checksum.zeto manifest the verifier reads, sit in this one
// directory; ZETOCksumVerify is given only the directory.
constexpr char kDir[] = "/volume1/m";

class CksumVerify : public boottest::BootScenario {
 protected:
  void SetUp() override {
    BootScenario::SetUp();
    Boot();
    zsim::MakeDirs(kDir);
    // zImage is 1003 bytes; ChangedFilesAreCaught later rewrites it at the same length so that
    // only its bytes differ.
    zsim::WriteFile(Path("zImage"), std::string(1000, 'k') + "end");
    zsim::WriteFile(Path("rd.gz"), "ramdisk bytes");
  }
  static std::string Path(const std::string& name) { return std::string(kDir) + "/" + name; }
  static void Manifest(const std::string& text) { zsim::WriteFile(Path("checksum.zeto"), text); }
  // Line with the given key and sum for a file the tool prints.
  static std::string Line(const std::string& name, int64_t key, int64_t sum) {
    // ToolFields gives the checksum and size text as the appliance's tool prints them for the
    // file, so only the key and sum fields are set by the caller.
    const auto [ck, size] = ToolFields(Path(name));
    return ck + " " + size + " " + name + " " + std::to_string(key) + " " + std::to_string(sum) + "\n";
  }
  // Totals of the lines, as a trailer.
  static std::string Trailer(const std::vector<std::string>& lines, int64_t dSize = 0) {
    // The totals come from the parsed fields of each line; dSize is added only to the size total,
    // which lets a case build a trailer that is off by one.
    int64_t s = 0, k = 0, u = 0;
    for (const std::string& l : lines) {
      ZETO_CKSUM_LINE f{};
      ZETOCksumLineParse(l.c_str(), &f);
      s += std::stoll(f.szSize);
      k += std::stoll(f.szKey);
      u += std::stoll(f.szSum);
    }
    return "# Zetocksum " + std::to_string(s + dSize) + " " + std::to_string(k) + " " +
           std::to_string(u) + "\n";
  }
};

TEST_F(CksumVerify, ManifestShapes) {
  const std::string a = ManifestLine(kDir, "zImage");
  const std::string b = ManifestLine(kDir, "rd.gz");
  // b without its final newline, for the case whose manifest ends mid-line.
  std::string noNewline = b;
  noNewline.pop_back();
  struct {
    const char* what;
    std::string text;
    int rc;
  } cases[] = {
      {"one line, no trailer", a, 0},
      {"two lines and the right trailer", a + b + Trailer({a, b}), 0},
      {"trailer only", "# Zetocksum 0 0 0\n", ZETO_CKSUM_ERR_FORMAT},
      {"empty manifest", "", ZETO_CKSUM_ERR_FORMAT},
      {"wrong totals", a + b + Trailer({a, b}, 1), ZETO_CKSUM_ERR_FORMAT},
      {"garbage after a correct trailer", a + Trailer({a}) + "garbage\n\n#\n", 0},
      {"blank line before the end", a + "\n" + b, ZETO_CKSUM_ERR_FORMAT},
      {"blank line at the end", a + "\n", ZETO_CKSUM_ERR_FORMAT},
      {"comment line", "# comment\n" + a, ZETO_CKSUM_ERR_FORMAT},
      {"last line without newline", a + noNewline, 0},
      {"missing field", "123 456 zImage 460\n", ZETO_CKSUM_ERR_FORMAT},
      {"file that is not there", "1 1 missing 1 1\n", ZETO_CKSUM_ERR_LSTAT},
  };
  // Each case overwrites the same manifest, so no case depends on the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest(c.text);
    EXPECT_EQ(c.rc, ZETOCksumVerify(kDir));
  }
  // With no manifest at all, the verifier fails at opening it rather than at parsing.
  zsim::RemoveAll(Path("checksum.zeto"));
  EXPECT_EQ(ZETO_CKSUM_ERR_OPEN, ZETOCksumVerify(kDir));
}

// The fifo and block device get fixed sums in their lines, and the regular files get sums built
// from their own bytes. The case names give the byte ranges each key samples.
TEST_F(CksumVerify, SpecialFilesAndSampling) {
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
  zsim::WriteFile(Path("empty"), "");
  zsim::WriteFile(Path("three"), "\x01\x02\x03");
  zsim::WriteFile(Path("ten"), "0123456789");
  zsim::WriteFile(Path("hundred"), std::string(100, 'a'));
  // mknod of a block device can fail without privilege, so the block-device cases run only when it
  // succeeded.
  const bool haveBlock = mknod(Path("blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
  const auto [ckEmpty, sizeEmpty] = ToolFields(Path("empty"));
  const auto [ck100, size100] = ToolFields(Path("hundred"));
  // 52 + 53 + 54 + 55 = 214, the byte sum of the characters '4' to '7' of "0123456789".
  const std::string ten4 = std::to_string('4' + '5' + '6' + '7');
  struct {
    const char* what;
    std::string text;
    int rc;
  } cases[] = {
      {"fifo, any key", "0 0 fifo 999 1824\n", 0},
      {"fifo, wrong sum", "0 0 fifo 51 1825\n", ZETO_CKSUM_ERR_FORMAT},
      {"empty file", ckEmpty + " " + sizeEmpty + " empty 42 2767\n", 0},
      {"3 bytes from offset 0", Line("three", 3, 6), 0},
      {"10 bytes, key 14 samples bytes 4..7", Line("ten", 14, std::stoll(ten4)), 0},
      {"10 bytes, key 18 is pulled back to 4", Line("ten", 18, std::stoll(ten4)), 0},
      {"negative offset", Line("ten", 9, 0), ZETO_CKSUM_ERR_OFFSET},
      {"negative key", Line("ten", -5, 0), ZETO_CKSUM_ERR_OFFSET},
      {"checksum with a leading zero", "0" + ck100 + " 100 hundred 100 388\n", ZETO_CKSUM_ERR_FORMAT},
      {"size 0100 passes the number test, fails the text", ck100 + " 0100 hundred 100 388\n",
       ZETO_CKSUM_ERR_FORMAT},
      {"hundred as printed", ck100 + " " + size100 + " hundred 100 388\n", 0},
      {"wrong size number", ck100 + " 101 hundred 100 388\n", ZETO_CKSUM_ERR_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest(c.text);
    EXPECT_EQ(c.rc, ZETOCksumVerify(kDir));
  }
  // One sum is accepted for the block device and the other is rejected, so its line is checked
  // against a fixed value.
  if (haveBlock) {
    Manifest("0 0 blk 0 2552\n");
    EXPECT_EQ(0, ZETOCksumVerify(kDir));
    Manifest("0 0 blk 0 1824\n");
    EXPECT_EQ(ZETO_CKSUM_ERR_FORMAT, ZETOCksumVerify(kDir));
  }
  // The tool's line of the last file checked is left behind.
  EXPECT_TRUE(zsim::Exists(ZETO_CKSUM_TMP));
}

TEST_F(CksumVerify, ChangedFilesAreCaught) {
  // The first checks show that an unchanged file passes both ZETOCksumVerify and
  // ZETOBootVerifyPatch, so the failures that follow come from the edit alone.
  const std::string line = ManifestLine(kDir, "zImage");
  Manifest(line);
  ASSERT_EQ(0, ZETOCksumVerify(kDir));
  EXPECT_EQ(0, ZETOBootVerifyPatch(kDir));
  zsim::WriteFile(Path("zImage"), std::string(1000, 'k') + "enD");  // same size, other bytes
  EXPECT_NE(0, ZETOCksumVerify(kDir));
  // Clearing the syslog ensures that the two messages checked next were logged by this call.
  Sim().ClearSyslog();
  EXPECT_EQ(-1, ZETOBootVerifyPatch(kDir));
  EXPECT_TRUE(Sim().SyslogContains("ZETOBootVerifyPatch("));
  EXPECT_TRUE(Sim().SyslogContains("): fail to copy checksum file."));
  zsim::WriteFile(Path("zImage"), std::string(1000, 'k') + "en");  // truncated
  EXPECT_NE(0, ZETOCksumVerify(kDir));
}

TEST_F(CksumVerify, WriterLineVerifies) {
  // Starting from "/" lets the checks at the end show that the writer leaves the working directory
  // as it found it, on success and on failure.
  ASSERT_EQ(0, chdir("/"));
  const std::string path = Path("ZetoUpgrade.tar");
  zsim::WriteFile(path, std::string(5000, 't') + "tail");
  // Five rounds, because the key the writer picks may differ between runs. Every line must parse,
  // carry the size 5004 and a key from 5004 to 10004, and pass the verifier.
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(0, UPDTChecksumFileWrite(path.c_str()));
    const std::string manifest = *zsim::ReadFile(Path("checksum.zeto"));
    ZETO_CKSUM_LINE f{};
    ASSERT_EQ(0, ZETOCksumLineParse(manifest.c_str(), &f)) << manifest;
    EXPECT_STREQ("ZetoUpgrade.tar", f.szName);  // the tool was given the base name
    EXPECT_STREQ("5004", f.szSize);
    EXPECT_GE(std::stoll(f.szKey), 5004);
    EXPECT_LE(std::stoll(f.szKey), 5004 + 5000);
    // The manifest holds one line ending in a newline, with no trailer.
    EXPECT_EQ(1, std::count(manifest.begin(), manifest.end(), '\n'));
    EXPECT_EQ('\n', manifest.back());
    EXPECT_EQ(0, ZETOCksumVerify(kDir)) << manifest;
  }
  char cwd[256];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_STREQ("/", cwd);
  // An absent file and a directory that does not exist both return -1.
  EXPECT_EQ(-1, UPDTChecksumFileWrite(Path("absent.tar").c_str()));
  EXPECT_EQ(-1, UPDTChecksumFileWrite("/volume1/no/such/dir/x.tar"));
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_STREQ("/", cwd);
}

}  // namespace
