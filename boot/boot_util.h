// Small private helpers of the boot units: quoting and joining paths.
#pragma once

#include <string>

#include "lib/core/shell_quote.h"

namespace zboot {

inline std::string Q(const std::string& s) { return VLIBCShellQuote(s); }

inline std::string Join(const std::string& a, const std::string& b) { return a + "/" + b; }

}  // namespace zboot
