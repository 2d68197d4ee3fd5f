// Listing the mount points that pass a prefix and access filter.
#include <cstring>
#include <mntent.h>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_fs.h"

namespace {
// A null filter accepts every entry. The prefix is compared only over its own length, so
// "/volume1" also accepts "/volume10". With flags 0 any access passes; otherwise the mount options
// must start with "rw" or "ro" and the matching flag be set, e.g. "rw,relatime" needs
// ZETO_FS_ENUM_RW.
bool Accepted(const ZETO_FS_PATH_FILTER* filter, const struct mntent& ent) {
  if (filter == nullptr) return true;
  if (filter->szPrefix != nullptr && strncmp(ent.mnt_dir, filter->szPrefix, strlen(filter->szPrefix)) != 0) {
    return false;
  }
  if (filter->flags == 0) return true;
  if (strncmp(ent.mnt_opts, "rw", 2) == 0 && (filter->flags & ZETO_FS_ENUM_RW)) return true;
  if (strncmp(ent.mnt_opts, "ro", 2) == 0 && (filter->flags & ZETO_FS_ENUM_RO)) return true;
  return false;
}
}  // namespace

int ZETOFSPathEnum(const ZETO_FS_PATH_FILTER* filter, VLIBCStrList** plist) {
  // The caller must pass an allocated list; mount points are appended to it.
  if (plist == nullptr || *plist == nullptr) {
    ZLOG(LOG_DEBUG, "bad parameter");
    return -1;
  }
  FILE* mt = setmntent("/proc/mounts", "r");
  if (mt == nullptr) {
    ZLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  struct mntent ent;
  char buf[4096];
  while (getmntent_r(mt, &ent, buf, sizeof(buf)) != nullptr) {
    // aufs entries are skipped before the filter is consulted.
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;
    if (Accepted(filter, ent)) VLIBCListAppend(plist, ent.mnt_dir);  // a failed append leaves it out
  }
  endmntent(mt);
  return 0;
}
