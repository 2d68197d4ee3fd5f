// Joining a directory and a name into a path of bounded length.
#pragma once

#include <cstddef>
#include <string>

// "dir/name" when it fits in cap bytes with its terminating NUL; "" when it
// would not (a path cut to fit would name another file). Null arguments
// count as "".
std::string VLIBCFilePathJoin(const char* dir, const char* name, std::size_t cap);
