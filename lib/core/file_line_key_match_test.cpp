/*
 * Tests VLIBCFileLineKeyMatch in three ways: a table of lines and keys with the expected answer, a
 * check that the line is cut in place where the key text ends, and a check that null arguments
 * record VLIBC_ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

// The key text is trimmed before comparing, and only byte 0 is checked for a comment. So " #key=v"
// matches "#key", while "#key=v" never matches, whatever the key.
TEST(FileLineKeyMatch, Grammar) {
  struct Case {
    const char* line;
    const char* key;
    int match;
  } cases[] = {
      {"key=value", "key", 1},
      {"  key  =  value", "key", 1},
      {"\"key\"=\"value\"", "key", 1},
      {"\t\"key\" = value\r\n", "key", 1},
      {"key", "key", 1},  // no "=": all key text
      {"key\n", "key", 1},
      {"==key=v", "key", 1},  // empty fields are skipped
      {"[section]", "[section]", 1},
      {"#key=v", "key", 0},
      {"#key=v", "#key", 0},  // comments are never found
      {";key=v", ";key", 0},
      {" #key=v", "#key", 1},  // only the first byte makes a comment
      {"Key=v", "key", 0},     // case-sensitive
      {"keyx=v", "key", 0},
      {"key x=v", "key", 0},
      {"x=key", "key", 0},
      {"", "key", 0},
      {"=", "key", 0},
  };
  for (const auto& c : cases) {
    // The function writes a NUL into the line, so each case works on its own writable copy.
    std::string copy(c.line);
    EXPECT_EQ(VLIBCFileLineKeyMatch(copy.data(), c.key), c.match)
        << "line [" << c.line << "] key [" << c.key << "]";
  }
}

TEST(FileLineKeyMatch, CutsLineWhereKeyTextEnds) {
  char line[] = "  key  = value";
  ASSERT_EQ(VLIBCFileLineKeyMatch(line, "key"), 1);
  // The '=' at index 7 becomes the NUL. The line then holds the untrimmed key text, and line + 8
  // holds the value text with its leading space.
  EXPECT_STREQ(line, "  key  ");
  EXPECT_STREQ(line + 8, " value");
}

TEST(FileLineKeyMatch, NullArgumentsRecordBadParameters) {
  char line[] = "key=v";
  // The error is cleared first, so the check sees only the code that this call recorded.
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "key"), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
