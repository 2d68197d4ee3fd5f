// List-producing and small file helpers of the platform library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "lib/core/vlibc_list.h"

// Flags of VLIBCFileEnumDir (passed on to VLIBCFileLineMatch). Neither set
// means both.
enum : int {
  VLIBC_ENUM_DIR = 0x40,   // list directories
  VLIBC_ENUM_FILE = 0x80,  // list regular files
};

// Appends every non-empty field of text split at any of delims. Answers the
// number of tokens appended, or -1.
int VLIBCStrTok(const char* text, const char* delims, VLIBCStrList** plist);

// Appends the [section] names of a key-value file in file order. Answers the
// list's item count afterwards, or -1.
int VLIBCFileEnumSection(const char* path, VLIBCStrList** plist);

// Creates path as an empty file unless it is a regular file already (which
// stays untouched). 0 or -1.
int VLIBCFileTouch(const char* path);

// True when path (links followed) is a regular file.
bool VLIBCFileIsRegular(const char* path);

// Appends the names (not paths) of the entries of dir that are directories
// and/or regular files (links followed) and, with a pattern, contain it.
// Answers the list's item count afterwards, or -1.
int VLIBCFileEnumDir(const char* dir, const char* pattern, VLIBCStrList** plist, int flags);

// 1 when pattern occurs in line; a line starting with ";" or "#" never matches.
int VLIBCFileLineMatch(const char* line, const char* pattern, int flags);

// Appends the lines of a file, each with its "\n" (lines longer than 1023
// bytes come in pieces of 1023). 0 or -1.
int VLIBCFileReadLines(const char* path, VLIBCStrList** plist);

// Private files at fixed paths in a directory others can write to (/tmp).
//
// VLIBCFilePrivateCreate removes whatever stands at path (a file, a link, a
// FIFO, an empty directory) and creates a new file there with O_EXCL and
// O_NOFOLLOW, close-on-exec. The descriptor (opened with flags, e.g. O_RDWR
// or O_WRONLY|O_APPEND), or -1 with errno.
int VLIBCFilePrivateCreate(const char* path, int flags, mode_t mode);
// VLIBCFilePrivateOpen opens path again only when it is still a regular file
// of this program with one name (never through a link, never a FIFO).
// The descriptor, close-on-exec, or -1 with errno (EPERM: not ours).
int VLIBCFilePrivateOpen(const char* path, int flags);
// A regular file owned by the effective user, with one name.
bool VLIBCFileIsOwnPlain(const struct stat& st);

// Files at fixed paths that other programs read. VLIBCFileSharedOpen opens
// path read-write when it is a regular file of this program with one name;
// creates it (mode less the umask) when it is missing; and otherwise, in a
// directory others can write to (such as /tmp), renames a new file of this
// program over what stands there (a link, a FIFO, a file of another owner,
// an empty directory), setting *pblReplaced. In a directory only this
// program writes to, what stands at path is opened as it is. The
// descriptor, close-on-exec, or -1 with errno.
int VLIBCFileSharedOpen(const char* path, mode_t mode, int* pblReplaced);
// The same without keeping the descriptor: afterwards path is a regular
// file of this program that only it can replace. 0 or -1.
int VLIBCFileSharedClaim(const char* path, mode_t mode, int* pblReplaced);
