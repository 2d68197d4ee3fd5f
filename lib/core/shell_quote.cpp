/*
 * Scans once for any byte outside the safe set, then copies once, writing each single quote as
 * '\'' to close, escape and reopen the quoting.
 */
#include "lib/core/shell_quote.h"

namespace {
bool IsSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@': case '%': case '+': case '=': case ':': case ',': case '.':
    case '/': case '_': case '-':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string VLIBCShellQuote(std::string_view arg) {
  // An empty argument must still be one word to the shell, hence ''.
  if (arg.empty()) return "''";
  bool safe = true;
  for (char c : arg) {
    if (!IsSafe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  out.push_back('\'');
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}
