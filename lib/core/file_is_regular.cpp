// Whether a path is a regular file.
#include <sys/stat.h>

#include "lib/core/vlibc_file.h"

bool VLIBCFileIsRegular(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
