#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

struct TrimCase {
  const char* in;
  const char* out;
};

const TrimCase kTrimCases[] = {
    {" \"word\"\t", "word"},
    {"\"\"", ""},                      // two adjacent quotes: the empty string
    {"\"", "\""},                      // a single quote stays
    {"\"\"\"", "\""},                  // three quotes: the outer pair goes
    {"\"a\"b\"", "a\"b"},              // only one pair of outer quotes is removed
    {"'single'", "'single'"},          // single quotes are text
    {"", ""},
    {" \t\r\n", ""},
    {"a", "a"},
    {"  inner  blanks  ", "inner  blanks"},
    {" \" padded \" ", " padded "},    // blanks inside the quotes stay
    {"\"open", "\"open"},
    {"\vx\f", "\vx\f"},                // vertical tab and form feed are not trimmed
    {"value\r\n", "value"},
};

TEST(StrTrimSpace, InPlaceWithNullOrSameDestination) {
  for (const auto& c : kTrimCases) {
    for (bool sameDest : {false, true}) {
      std::string buf(c.in);
      buf.push_back('\0');
      char* src = buf.data();
      int ret = VLIBCStrTrimSpace(src, sameDest ? src : nullptr);
      EXPECT_EQ(ret, static_cast<int>(strlen(c.out))) << "input [" << c.in << "]";
      EXPECT_STREQ(src, c.out) << "input [" << c.in << "]";
    }
  }
}

TEST(StrTrimSpace, IntoSeparateDestinationLeavesSource) {
  for (const auto& c : kTrimCases) {
    std::string buf(c.in);
    buf.push_back('\0');
    char dest[64];
    memset(dest, 'X', sizeof dest);
    int ret = VLIBCStrTrimSpace(buf.data(), dest);
    EXPECT_EQ(ret, static_cast<int>(strlen(c.out))) << "input [" << c.in << "]";
    EXPECT_STREQ(dest, c.out) << "input [" << c.in << "]";
    EXPECT_STREQ(buf.c_str(), c.in);
  }
}

TEST(StrTrimSpace, RefusesNullSourceAndDestinationInsideSource) {
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(VLIBCStrTrimSpace(nullptr, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);

  char text[] = "  word  ";
  const size_t len = strlen(text);
  for (size_t offset : {size_t{1}, size_t{3}, len}) {  // len: the terminating NUL
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCStrTrimSpace(text, text + offset), -1) << "offset " << offset;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(text, "  word  ");
  }
}

TEST(StrTrimSpace, DestinationBeforeSourceMayOverlap) {
  char buf[] = "xx  moved  ";
  EXPECT_EQ(VLIBCStrTrimSpace(buf + 2, buf), 5);
  EXPECT_STREQ(buf, "moved");
}

}  // namespace
