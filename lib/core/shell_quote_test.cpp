/*
 * Checks quoting both against a table of expected texts and by handing each quoted word to /bin/sh
 * through popen, where printf '%s' echoes the one argument back byte for byte.
 */
#include "lib/core/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct QuoteCase {
  const char* in;
  const char* out;
};

TEST(ShellQuote, TableOfArguments) {
  const QuoteCase cases[] = {
      {"/volume1/upd@te/zImage", "/volume1/upd@te/zImage"},
      {"a-b_c.d:e,f+g=h%i", "a-b_c.d:e,f+g=h%i"},
      {"", "''"},
      {"with blank", "'with blank'"},
      {"it's", "'it'\\''s'"},
      {"$(touch x)", "'$(touch x)'"},
      {"`id`", "'`id`'"},
      {"a;b|c", "'a;b|c'"},
      {"line\nbreak", "'line\nbreak'"},
      {"*", "'*'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VLIBCShellQuote(c.in), c.out) << "input: " << c.in;
  }
}

// The quoted text, given to a real shell, must come back as one argument with
// the exact bytes, whatever it holds.
TEST(ShellQuote, ShellReadsBackTheSameBytes) {
  const std::string hostile[] = {"-rf", "a b", "'", "''", "\"$HOME\"", "$(echo pwned)",
                                 "`echo pwned`", "x;echo pwned", "a|b", "new\nline", "\\", "~"};
  for (const auto& arg : hostile) {
    // printf '%s' prints its argument with no newline added, so the output equals the argument
    // exactly.
    std::string cmd = "printf '%s' " + VLIBCShellQuote(arg);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
    // A nonzero status would mean the shell hit a syntax error or the command failed.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(got, arg);
  }
}

}  // namespace
