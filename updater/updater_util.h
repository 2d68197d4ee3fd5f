// Version records of the installed system and of a patch, and the version
// gate that decides whether the patch may replace the system.
#pragma once

#include <cstddef>
#include <span>

// Error numbers of the readers and the gate (they become exit codes).
enum : int {
  UPDT_ERR_SYS_VERSION = 6,     // system VERSION: key missing, bad build or version
  UPDT_ERR_PATCH_VERSION = 7,   // patch VERSION: unusable, key missing, bad build or version
  UPDT_ERR_SYS_UNIQUE = 8,      // system zetoinfo.conf has no "unique"
  UPDT_ERR_PATCH_UNIQUE = 9,    // patch VERSION has no "unique"
  UPDT_ERR_BUILD_NOT_NEWER = 10,  // patch build not newer than the system's
  UPDT_ERR_MAJOR_TOO_OLD = 13,  // system or patch major version below 2
  UPDT_ERR_UPGRADE_PATH = 20,   // install an intermediate release first (user message written)
};

// Field capacities (terminator included).
inline constexpr std::size_t UPDT_PRODUCT_VERSION_LEN = 33;
inline constexpr std::size_t UPDT_UNIQUE_LEN = 129;
inline constexpr std::size_t UPDT_OS_NAME_LEN = 9;

// Version record of an installed system. Zero it before UPDTSysInfoGet.
struct UPDT_SYS_INFO {
  int nMajor;          // "majorversion"
  int nMinor;          // "minorversion"
  int nVersion;        // major * 100 + (minor % 100)
  int nBuildNumber;    // "buildnumber"
  int nBuildPhase;     // "buildphase" (a word gives 0)
  char szProductVersion[UPDT_PRODUCT_VERSION_LEN];  // may be empty
  char szUnique[UPDT_UNIQUE_LEN];                   // model identity (zetoinfo.conf)
  char szOsName[UPDT_OS_NAME_LEN];                  // "os_name", "KVX" when absent
};

// Version record of a patch. Zero it before UPDTPatchInfoGet.
struct UPDT_PATCH_INFO {
  char szUnique[UPDT_UNIQUE_LEN];
  char szProductVersion[UPDT_PRODUCT_VERSION_LEN];
  int nMajor;
  int nMinor;
  int nBuildPhase;
  int nBuildNumber;
  int nVersion;
  long long llExtractSize;            // KiB needed on the system partition
  long long llPackageExtractSize;     // KiB, basis of the volume space check
  long long llIndexdbExtractSize;     // KiB
  long long llHdpackImgExtractSize;   // KiB
};

// Files the readers use, relative to the root or the patch directory.
#define UPDT_SYS_INFO_CONF "/etc.defaults/zetoinfo.conf"
#define UPDT_SYS_VERSION_FILE "/etc.defaults/VERSION"
#define UPDT_PATCH_VERSION_FILE "VERSION"

// Builds at or below which the ladder refuses a running-system update.
inline constexpr int UPDT_LADDER_MAX_BUILD = 7320;

// Fills rec from the installed system under root ("/" or "/tmpRoot").
// 0, or -1 with *err 6 or 8; missing arguments: -1, err untouched.
int UPDTSysInfoGet(const char* root, UPDT_SYS_INFO* rec, int* err);
// Fills rec from "<dir>/VERSION". 0, or -1 with *err 7 or 9; missing
// arguments: -1, err untouched.
int UPDTPatchInfoGet(const char* dir, UPDT_PATCH_INFO* rec, int* err);

// What a reader found wrong, for callers that explain a refusal in their
// own words instead of logging it (a release tool on a build host). The
// readers above log exactly this.
enum : int {
  UPDT_READ_OK = 0,
  UPDT_READ_BAD_FILE = 1,     // patch VERSION missing, not a regular file, not readable by
                              // its owner, empty, or its path too long
  UPDT_READ_NO_KEY = 2,       // a required key missing, empty, or longer than its buffer
  UPDT_READ_BAD_NUMBERS = 3,  // build number 0, or version number (major*100 + minor%100) <= 99
};
struct UPDT_READ_FAULT {
  int nKind;
  const char* szKey;  // UPDT_READ_NO_KEY: the key
  int nKeyCap;        // its buffer, terminator included (the value may hold one byte less)
  int blProductVersionUnread;  // "productversion" could not be read (logged, not an error)
  char szPath[512];            // the file concerned (as the log line shows it)
  char szBuildNumber[9];       // the texts as read, for UPDT_READ_BAD_NUMBERS
  char szMajor[5];
  char szMinor[5];
};
// The keys of a patch's VERSION file in the order the reader takes them:
// the buffer each value is read into (bytes, terminator included), whether
// the value is read as a decimal number, and whether the patch is refused
// without it. The patch builder checks and writes VERSION by this table.
struct UPDT_VERSION_KEY {
  const char* szKey;
  int nCap;
  bool blNumeric;
  bool blRequired;
};
std::span<const UPDT_VERSION_KEY> UPDTPatchVersionKeys();

// UPDTSysInfoGet and UPDTPatchInfoGet without their log lines: the same
// answers, records and error numbers, and *fault (zeroed here) says what
// was wrong. Missing arguments: -1, err and fault untouched.
int UPDTSysInfoRead(const char* root, UPDT_SYS_INFO* rec, int* err, UPDT_READ_FAULT* fault);
int UPDTPatchInfoRead(const char* dir, UPDT_PATCH_INFO* rec, int* err, UPDT_READ_FAULT* fault);

// The gate. netInstall: network-install mode; onDisk: sys was read from a
// system disk at "/tmpRoot". 0 allowed (the "Upgrade from version" line is in
// the update log), or -1 with *err 10, 13 or 20 (20 writes "extramsg" to the
// user message file). Missing arguments: -1, err untouched.
int UPDTVersionCheck(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, int netInstall,
                     int onDisk, int* err);

// The decision of the gate without its files: 0 allowed, or 10, 13, 20 (-1
// for a missing record). For
// 20, *ladderMsg (when given) receives the "Please upgrade to ..." sentence.
int UPDTVersionDecide(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, int netInstall,
                      int onDisk, const char** ladderMsg);
// Release to install first for an installed system on the ladder: "2.1",
// "4.3", "5.0", "5.2-5565" or "6.0-7321".
const char* UPDTUpgradeReleaseFirst(int sysVersion, int sysBuild);
// "Please upgrade to KVX <release> first." for the same system.
const char* UPDTUpgradeLadderMessage(int sysVersion, int sysBuild);
// 1 when a patch of patchBuild may replace sysBuild in the given modes.
int UPDTBuildNumberAllowed(int sysBuild, int patchBuild, int netInstall, int onDisk);
// Composes the "Upgrade from version ..." line into buf. Answers its length.
int UPDTUpgradeLogLineBuild(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, char* buf,
                            std::size_t size);
