// File-system information from the kernel's mount table, space on a path and
// creation of a directory with its missing parents.
#pragma once

#include "lib/core/vlibc_list.h"

// Type codes of a mounted file system (FS_INFO::nFsType).
enum : int {
  ZETO_FS_VFAT = 0,
  ZETO_FS_EXT3 = 1,  // ext2/3/4 magic, and tmpfs
  ZETO_FS_EXT4 = 2,  // type string "ext4"
  ZETO_FS_BTRFS = 3,
  ZETO_FS_NTFS = 5,
  ZETO_FS_CIFS = 6,
  ZETO_FS_HFSPLUS = 7,
  ZETO_FS_ISO9660 = 8,
  ZETO_FS_UDF = 9,
  ZETO_FS_GLUSTERFS = 10,
  ZETO_FS_UBIFS = 11,
  ZETO_FS_GVFS = 12,
  ZETO_FS_AUFS = 13,
  ZETO_FS_NFS = 14,
  ZETO_FS_EXFAT = 18,
  ZETO_FS_EXT2 = 19,  // never chosen from the mount table
  ZETO_FS_ARKVFS = 20,
  ZETO_FS_TYPE_MAX = 20,
};

// Access of a mount (FS_INFO::nAccess).
enum : int {
  ZETO_FS_ACCESS_RW = 1,
  ZETO_FS_ACCESS_RO = 2,  // options begin with "ro" or contain "corrupt"
};

// One mounted file system.
struct FS_INFO {
  char szPath[256];                   // the mount point asked for
  char szDevice[256];                 // device or source of the mount
  unsigned long long ullAvailBytes;   // blocks available to users x block size
  unsigned long long ullTotalBytes;   // total blocks x block size
  int nAccess;                        // ZETO_FS_ACCESS_*
  int nFsType;                        // ZETO_FS_*
  unsigned long long ullFreeInodes;
  unsigned long long ullTotalInodes;
};

// Filter of ZETOFSPathEnum: mount points beginning with szPrefix (null: any)
// and, unless flags is 0, of the access the flags accept.
enum : int {
  ZETO_FS_ENUM_RW = 1,  // options begin with "rw"
  ZETO_FS_ENUM_RO = 2,  // options begin with "ro"
};
struct ZETO_FS_PATH_FILTER {
  const char* szPrefix;
  int flags;
};

// Name of a type code ("vfat", "ext3", ...); "" for codes without a name or
// out of range.
const char* ZETOFSTypeName(int code);

// One record per mount point listed in paths: *out is a calloc'ed array with
// one slot per path (null where the path is not a mount point of a known
// type). Answers the number of records, or -1 (*out null). The caller frees
// the records with ZETOFSInfoFree and the array with free.
int FSInfoGetAll(const VLIBCStrList* paths, FS_INFO*** out);
// FSInfoGetAll for one path: on 1 the record is in *out.
int ZETOFSInfoGet(const char* path, FS_INFO** out);
// Frees a record; null is ignored.
void ZETOFSInfoFree(FS_INFO* info);

// Appends the mount points that pass filter (null: all). 0 or -1.
int ZETOFSPathEnum(const ZETO_FS_PATH_FILTER* filter, VLIBCStrList** plist);

// Bytes available to users on the file system of path; 0 on any failure.
unsigned long long ZETOFSGetFSAvailSize(const char* path);

// Creates path and its missing parents. replace: a non-directory in the way
// is removed. uid/gid -1/-1: no owner change (one -1 means the effective id).
// mode -1: 0777 under the umask; otherwise exactly mode. On return *errPos
// (when given) points into path at the end of the failing component, or at
// the end of path on success. 0 or -1.
int ZETOFSMkdirP(const char* path, const char** errPos, int replace, int uid, int gid, int mode);
