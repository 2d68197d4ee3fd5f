/*
 * Tests the strsep-based tokenizer: empty fields between adjacent delimiters are skipped, the text
 * is cut in place by NUL bytes, and the cursor ends null after the last field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

std::vector<std::string> AllTokens(std::string text, const char* delims) {
  std::vector<std::string> out;
  // text is this function's own copy, so cutting it in place is harmless.
  char* cursor = text.data();
  char* tok;
  while ((tok = VLIBCStrNextToken(&cursor, delims)) != nullptr) out.emplace_back(tok);
  return out;
}

TEST(StrNextToken, SkipsEmptyFields) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> tokens;
  } cases[] = {
      {"=a==b=", "=", {"a", "b"}},
      {"a", "=", {"a"}},
      {"", "=", {}},
      {"===", "=", {}},
      {"key = value = x", "=", {"key ", " value ", " x"}},
      {" \ta  b\t\n", " \t\n", {"a", "b"}},
      {"a,b;c", ",;", {"a", "b", "c"}},
      {"no delimiter here", "", {"no delimiter here"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllTokens(c.text, c.delims), c.tokens) << "text [" << c.text << "]";
  }
}

TEST(StrNextToken, SplitsInPlaceAndAdvancesCursor) {
  char text[] = "==key=value";
  char* cursor = text;
  char* tok = VLIBCStrNextToken(&cursor, "=");
  ASSERT_EQ(tok, text + 2);
  EXPECT_STREQ(tok, "key");
  // The delimiter after "key" was overwritten with NUL and the cursor moved past it.
  EXPECT_EQ(text[5], '\0');
  EXPECT_EQ(cursor, text + 6);
  EXPECT_STREQ(VLIBCStrNextToken(&cursor, "="), "value");
  // After the last field strsep sets the cursor to null, and further calls give null.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(VLIBCStrNextToken(&cursor, "="), nullptr);
}

TEST(StrNextToken, NullArgumentsGiveNullWithoutRecord) {
  VLIBCErrSet(0, nullptr, 0);
  char text[] = "a=b";
  char* cursor = text;
  char* nullCursor = nullptr;
  EXPECT_EQ(VLIBCStrNextToken(nullptr, "="), nullptr);
  EXPECT_EQ(VLIBCStrNextToken(&nullCursor, "="), nullptr);
  EXPECT_EQ(VLIBCStrNextToken(&cursor, nullptr), nullptr);
  // A null delimiter set returns before strsep, so the cursor is untouched.
  EXPECT_EQ(cursor, text);
  EXPECT_EQ(VLIBCErrGet(), 0);
}

}  // namespace
