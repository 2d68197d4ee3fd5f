/*
 * Checks the key-value reader, the comparison with an expected text, and the model-default yes
 * check, using tables of cases. For each reader case, a file is written, the buffer is preset with
 * a sentinel and the error record is cleared. The case then expects either the value text, or an
 * untouched buffer plus a code recorded by the reader's own unit. The default-file cases run on
 * the simulated appliance, where Config() sets file contents or absences before Boot().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/core/keyvalue_test_util.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "sim/sim.h"

namespace {

// Any result of 0 or less must leave this text in the buffer, which shows the reader copies only a
// value that fits.
constexpr char kSentinel[] = "SENTINEL-UNTOUCHED";

struct GetCase {
  std::string content;
  const char* key;
  // This size is passed to the reader and may be smaller than the 64-byte buffer, so the too-small
  // case runs without overflowing it.
  int size;
  int ret;
  const char* value;  // expected buffer text when ret > 0
  int code;           // expected record when ret <= 0
};

TEST(FileGetKeyValue, GrammarAndBufferSizes) {
  // A line far longer than any fixed buffer shows that lines are read whole and that the key on
  // the next line is still found.
  const std::string longLine(100000, 'x');
  // The cases show the rules. The result is the text length plus its NUL: "abc" gives 4, so size 3
  // fails. Quotes around a key or value are dropped, but an inner quote stays. Only a '#' or ';'
  // in the very first byte comments a line out. The first line carrying the key decides, even when
  // its value is empty. Keys are case sensitive.
  const GetCase cases[] = {
      {"name=\"abc\"\n", "name", 4, 4, "abc", 0},
      {"name=\"abc\"\n", "name", 3, -1, nullptr, VLIBC_ERR_BUFFER_SMALL},
      {"name=x\n", "name", 2, 2, "x", 0},
      {"name=\n", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"other=1\n", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"name\n", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},  // no "="
      {"", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"name=\"\"\n", "name", 64, 1, "", 0},
      {"name=   \n", "name", 64, 1, "", 0},
      {"  name  =  a  b  \n", "name", 64, 5, "a  b", 0},
      {"name=a b", "name", 64, 4, "a b", 0},  // last line without "\n"
      {"\"name\"=\"both quoted\"\n", "name", 64, 12, "both quoted", 0},
      {"name=\"a\"b\"\n", "name", 64, 4, "a\"b", 0},
      {"#name=x\n", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"#name=x\n", "#name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {";name=x\n", ";name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"  #name=x\n", "#name", 64, 2, "x", 0},
      {"url=http://h/?a=b&c=d\n", "url", 64, 18, "http://h/?a=b&c=d", 0},
      {"name=dos\r\n", "name", 64, 4, "dos", 0},
      {"name=first\nname=second\n", "name", 64, 6, "first", 0},
      {"name=\nname=second\n", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"Name=x\n", "name", 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
      {"[one]\nname=in section\n", "name", 64, 11, "in section", 0},
      {std::string("name=a\0b\n", 9), "name", 64, 2, "a", 0},  // NUL ends the text
      {"k=" + longLine + "\nname=after long\n", "name", 64, 11, "after long", 0},
  };
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  for (const auto& c : cases) {
    kvtest::WriteFile(path, c.content);
    char buf[64];
    memcpy(buf, kSentinel, sizeof kSentinel);
    VLIBCErrSet(0, nullptr, 0);
    int ret = VLIBCFileGetKeyValue(path.c_str(), c.key, buf, c.size, 0);
    // The content is cut to 40 bytes so the long-line case stays readable in failure messages.
    const std::string what = "content [" + c.content.substr(0, 40) + "] key [" + c.key + "]";
    EXPECT_EQ(ret, c.ret) << what;
    if (c.ret > 0) {
      EXPECT_STREQ(buf, c.value) << what;
    } else {
      EXPECT_STREQ(buf, kSentinel) << what;
      EXPECT_EQ(VLIBCErrGet(), c.code) << what;
      EXPECT_STREQ(VLIBCErrGetFile(), "file_get_key_value") << what;
    }
  }
}

TEST(FileGetKeyValue, LengthQueryWithNullBuffer) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  kvtest::WriteFile(path, "a=1\nname = \"abc\"\n");
  // With a null buffer and size 0, the reader still answers the size needed: 4 for "abc" with its
  // NUL, and 0 for an absent key.
  EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "name", nullptr, 0, 0), 4);
  EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "absent", nullptr, 0, 0), 0);
}

TEST(FileGetKeyValue, RefusalsAndOpenFailure) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  kvtest::WriteFile(path, "name=v\n");
  const std::string missing = dir.File("missing");
  char buf[16];
  struct Case {
    const char* path;
    const char* key;
    char* buffer;
    int size;
    int flags;
    int code;
  } cases[] = {
      {nullptr, "name", buf, 16, 0, VLIBC_ERR_BAD_PARAMETERS},
      {path.c_str(), nullptr, buf, 16, 0, VLIBC_ERR_BAD_PARAMETERS},
      {path.c_str(), "name", nullptr, 16, 0, VLIBC_ERR_BAD_PARAMETERS},
      {path.c_str(), "name", buf, 16, -1, VLIBC_ERR_BAD_PARAMETERS},
      {missing.c_str(), "name", buf, 16, 0, VLIBC_ERR_OPEN},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    // Every refusal returns -1 and records its code, including a null buffer with a non-zero size.
    EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buffer, c.size, c.flags), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
  }
}

TEST(FileCheckKeyValue, ComparesIgnoringCaseOrGivesDefault) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  // The 600-byte value does not fit the comparer's 512-byte buffer, so that case answers 0 instead
  // of the default.
  kvtest::WriteFile(path, "upper=YES\nlower=yes\nno=no\nempty=\nlong=" + std::string(600, 'y') + "\n");
  const std::string missing = dir.File("missing");
  struct Case {
    const char* path;
    const char* key;
    const char* expected;
    int dflt;
    int ret;
  } cases[] = {
      {path.c_str(), "upper", "yes", 7, 1},
      {path.c_str(), "lower", "YeS", 7, 1},
      {path.c_str(), "no", "yes", 7, 0},
      {path.c_str(), "absent", "yes", 7, 7},
      {path.c_str(), "empty", "yes", -3, -3},
      {path.c_str(), "long", "yes", 7, 0},  // does not fit: an error, not the default
      {missing.c_str(), "upper", "yes", 7, 0},
      {nullptr, "upper", "yes", 7, 0},
      {path.c_str(), nullptr, "yes", 7, 0},
      {path.c_str(), "upper", nullptr, 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLIBCFileCheckKeyValue(c.path, c.key, c.expected, c.dflt), c.ret)
        << (c.key ? c.key : "(null key)");
  }
}

// The model defaults live at a fixed path: read on the simulated appliance.
class DefaultConf : public zsim::ApplianceTest {};

TEST_F(DefaultConf, YesInAnyCaseAndNothingElse) {
  // "Yes" in quotes counts as yes because the quotes are removed, "yess" is read whole and
  // compared, and "ye" is too short to match.
  Config().files["/etc.defaults/zetoinfo.conf"] = {
      .content = "plain=yes\nupper=YES\nquoted=\"Yes\"\nblanks = yes \nlonger=yess\nno=no\n"
                 "empty=\nshort=ye\n#commented=yes\n"};
  Boot();
  struct Case {
    const char* key;
    bool yes;
  } cases[] = {
      {"plain", true},   {"upper", true}, {"quoted", true},     {"blanks", true},
      {"longer", false}, {"no", false},   {"empty", false},     {"short", false},
      {"absent", false}, {"#commented", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLIBCDefaultConfIsYes(c.key), c.yes) << (c.key ? c.key : "(null)");
  }
}

TEST_F(DefaultConf, MissingFileIsNo) {
  Config().absent.push_back("/etc.defaults/zetoinfo.conf");
  Boot();
  // With the file absent, the read fails and the answer is false.
  EXPECT_FALSE(VLIBCDefaultConfIsYes("support_emmc_boot"));
}

}  // namespace
