// Listing the directories and regular files of a directory.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

// Names are appended to the list *plist, which must already exist. The result is the list's total
// item count, including any items it held before the call.
int VLIBCFileEnumDir(const char* dir, const char* pattern, VLIBCStrList** plist, int flags) {
  if (dir == nullptr || plist == nullptr || *plist == nullptr || flags < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  DIR* d = opendir(dir);
  if (d == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  // Flags with neither type bit set select both directories and regular files.
  if (!(flags & (VLIBC_ENUM_DIR | VLIBC_ENUM_FILE))) flags |= VLIBC_ENUM_DIR | VLIBC_ENUM_FILE;

  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char full[4096];
    int n = snprintf(full, sizeof(full), "%s/%s", dir, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(full)) continue;  // a cut path names another file
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a directory, and entries
    // that cannot be stat'ed are skipped.
    if (stat(full, &st) != 0) continue;
    const bool keep = ((flags & VLIBC_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
                      ((flags & VLIBC_ENUM_FILE) && S_ISREG(st.st_mode));
    if (!keep) continue;
    // The flags are passed on to the matcher as well.
    if (pattern != nullptr && VLIBCFileLineMatch(e->d_name, pattern, flags) != 1) continue;
    VLIBCListAppend(plist, e->d_name);  // a failed append leaves the name out
  }
  closedir(d);
  return (*plist)->nItem;
}
