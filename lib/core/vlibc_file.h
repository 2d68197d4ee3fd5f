// List-producing and small file helpers of the platform library.
#pragma once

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
