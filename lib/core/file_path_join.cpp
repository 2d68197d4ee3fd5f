// Joining a directory and a name, refusing what would not fit.
#include "lib/core/file_path_join.h"

std::string VLIBCFilePathJoin(const char* dir, const char* name, std::size_t cap) {
  std::string path = std::string(dir ? dir : "") + "/" + (name ? name : "");
  if (path.size() + 1 > cap) return std::string();
  return path;
}
