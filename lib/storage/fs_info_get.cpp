// File-system records of mount points, from the kernel's mount table.
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string_view>
#include <sys/statfs.h>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_fs.h"

namespace {
// Names indexed by type code, with empty strings for codes that have no name. ZETOFSTypeName
// answers "" outside 0..ZETO_FS_TYPE_MAX.
constexpr char kTypeNames[ZETO_FS_TYPE_MAX + 1][32] = {
    "vfat", "ext3", "ext4", "btrfs", "", "ntfs", "cifs", "hfsplus", "iso9660", "udf", "glusterfs",
    "ubifs", "gvfs", "", "nfs", "", "", "", "exfat", "ext2", "fuse.zetoarkvfs",
};

struct TypeByName {
  const char* type;
  int code;
};
// Exact type strings, tried before any magic. A type string not listed here falls through to the
// statfs magic.
constexpr TypeByName kByName[] = {
    {"ext4", ZETO_FS_EXT4},
    {"fuseblk.ntfs", ZETO_FS_NTFS},
    {"fuse.ntfs", ZETO_FS_NTFS},
    {"fuse.glusterfs", ZETO_FS_GLUSTERFS},
    {"fuse.gvfsd-fuse", ZETO_FS_GVFS},
    {"fuse.zetoarkvfs", ZETO_FS_ARKVFS},
};

struct TypeByMagic {
  unsigned long magic;
  int code;
};
// Several magics may share one code, and the first equal entry wins.
constexpr TypeByMagic kByMagic[] = {
    {0x4D44, ZETO_FS_VFAT},       {0xEF53, ZETO_FS_EXT3},      {0x01021994, ZETO_FS_EXT3},
    {0x9123683E, ZETO_FS_BTRFS},  {0x5346544E, ZETO_FS_NTFS},  {0xFF534D42, ZETO_FS_CIFS},
    {0x482B, ZETO_FS_HFSPLUS},    {0x9660, ZETO_FS_ISO9660},   {0x15013346, ZETO_FS_UDF},
    {0x24051905, ZETO_FS_UBIFS},  {0x61756673, ZETO_FS_AUFS},  {0x6969, ZETO_FS_NFS},
    {0x2011BAB0, ZETO_FS_EXFAT},
};

// Type code of one mount entry: its type string first, then the magic; -1
// when neither is known.
int FsTypeOf(const char* type, unsigned long magic) {
  for (const auto& t : kByName) {
    if (strcmp(type, t.type) == 0) return t.code;
  }
  for (const auto& t : kByMagic) {
    if (magic == t.magic) return t.code;
  }
  return -1;
}

// Read-only when the options start with "ro" or contain "corrupt" anywhere: "ro,relatime" gives
// RO, while "rw,relatime" gives RW.
int AccessOf(const char* opts) {
  return strncmp(opts, "ro", 2) == 0 || strstr(opts, "corrupt") != nullptr ? ZETO_FS_ACCESS_RO : ZETO_FS_ACCESS_RW;
}

// Copies at most 255 bytes and always terminates, so longer sources are cut.
void Copy255(char (&dst)[256], const char* src) {
  const size_t n = strnlen(src, sizeof(dst) - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Frees the first n slots and then the array. Null slots are harmless because ZETOFSInfoFree calls
// free.
void FreeAll(FS_INFO** array, int n) {
  if (array == nullptr) return;
  for (int i = 0; i < n; ++i) ZETOFSInfoFree(array[i]);
  free(array);
}
}  // namespace

const char* ZETOFSTypeName(int code) {
  if (code < 0 || code > ZETO_FS_TYPE_MAX) return "";
  return kTypeNames[code];
}

void ZETOFSInfoFree(FS_INFO* info) { free(info); }

// Fills one slot per requested path, in list order, leaving a slot null where no usable mount
// matched. Answers the number of filled slots, or -1. On success the caller frees each entry and
// the array.
int FSInfoGetAll(const VLIBCStrList* paths, FS_INFO*** out) {
  if (paths == nullptr || out == nullptr) {
    ZLOG_ERR("null input found in FSInfoGetAll()");
    return -1;
  }
  *out = nullptr;
  FILE* mt = setmntent("/proc/mounts", "r");
  if (mt == nullptr) {
    ZLOG_ERR("Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  const int n = paths->nItem;
  // At least one slot is allocated, so an empty path list still yields a non-null array and a
  // count of 0.
  auto** array = static_cast<FS_INFO**>(calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(FS_INFO*)));
  if (array == nullptr) {
    ZLOG_ERR("Failed to calloc for FS_INFO pointer array");
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    endmntent(mt);
    return -1;
  }

  int count = 0;
  int pos = 0;  // where the previous entry matched
  struct mntent ent;
  char buf[4096];
  char* const* items = VLIBCListItems(paths);
  // An empty path list skips the mount table entirely.
  while (n > 0 && getmntent_r(mt, &ent, buf, sizeof(buf)) != nullptr) {
    // aufs entries are skipped before any path is compared.
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;
    int match = -1;
    // The search starts at the previous match and wraps around. With n 3 and pos 2, it compares
    // slots 2, 0, 1, so paths listed in mount-table order usually match on the first compare.
    for (int k = 0; k < n; ++k) {
      const int i = (pos + k) % n;
      if (strcmp(items[i], ent.mnt_dir) == 0) {
        match = i;
        break;
      }
    }
    if (match < 0) continue;
    pos = match;

    auto* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
    if (info == nullptr) {
      ZLOG_ERR("Failed to calloc for %s", items[match]);
      VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
      endmntent(mt);
      FreeAll(array, n);
      return -1;
    }
    Copy255(info->szPath, items[match]);
    Copy255(info->szDevice, ent.mnt_fsname);
    info->nAccess = AccessOf(ent.mnt_opts);
    struct statfs sfs;
    // A statfs failure drops only this entry. Scanning goes on, and the slot keeps any earlier
    // match.
    if (statfs(items[match], &sfs) != 0) {
      ZLOG_ERR("Failed to statfs %s", items[match]);
      ZETOFSInfoFree(info);
      continue;
    }
    const auto bsize = static_cast<unsigned long long>(sfs.f_bsize);
    info->ullAvailBytes = static_cast<unsigned long long>(sfs.f_bavail) * bsize;
    info->ullTotalBytes = static_cast<unsigned long long>(sfs.f_blocks) * bsize;
    info->ullFreeInodes = static_cast<unsigned long long>(sfs.f_ffree);
    info->ullTotalInodes = static_cast<unsigned long long>(sfs.f_files);
    // f_type is masked to 32 bits before comparison with the table's 32-bit values.
    info->nFsType = FsTypeOf(ent.mnt_type, static_cast<unsigned long>(sfs.f_type) & 0xFFFFFFFFul);
    if (info->nFsType < 0) {
      ZETOFSInfoFree(info);
      continue;
    }
    // A later entry for the same path replaces the earlier one. count rises only when a slot is
    // filled for the first time.
    if (array[match] != nullptr) {
      ZETOFSInfoFree(array[match]);  // the later mount covers the earlier one
    } else {
      ++count;
    }
    array[match] = info;
  }
  endmntent(mt);
  *out = array;
  return count;
}

// Single-path form of FSInfoGetAll. It hands over slot 0, which is null when nothing matched (ret
// 0), and frees only the array.
int ZETOFSInfoGet(const char* path, FS_INFO** out) {
  if (path == nullptr || out == nullptr) {
    ZLOG_ERR("bad parameter");
    return -1;
  }
  *out = nullptr;
  VLIBCListHolder paths(1024);
  if (!paths || VLIBCListAppend(paths.ptr(), path) < 0) return -1;
  FS_INFO** array = nullptr;
  const int ret = FSInfoGetAll(paths.get(), &array);
  // The array stays null only when FSInfoGetAll failed before allocating it or while freeing it.
  if (array == nullptr) {
    ZLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
  } else {
    *out = array[0];
    free(array);
  }
  return ret;
}
