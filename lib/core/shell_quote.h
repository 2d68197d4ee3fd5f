// Quoting of arguments for shell command lines.
#pragma once

#include <string>
#include <string_view>

// Quotes one argument for /bin/sh. Text made only of letters, digits and
// "@%+=:,./_-" is returned as it is (so ordinary paths log unchanged);
// anything else is enclosed in single quotes, with each embedded single quote
// written as '\''. The empty text becomes ''.
std::string VLIBCShellQuote(std::string_view arg);
