// The version gate: may the patch replace the installed system?
#include <climits>
#include <cstdio>

#include "lib/core/vlibc_error.h"
#include "updater/updater_progress.h"
#include "updater/updater_util.h"

namespace {
// Lines longer than 1023 characters are cut short by snprintf in UPDTVersionCheck.
constexpr std::size_t kLogLineCap = 1024;
// Both the installed system and the patch must reach this major number, and UPDTVersionDecide
// tests it before anything else.
constexpr int kMinMajor = 2;
}  // namespace

namespace {
// The upgrade-path ladder: the first row whose limit the installed system is
// at or below names the release to install first.
struct LadderRow {
  int maxVersion;  // installed version number at or below
  int maxBuild;    // installed build number at or below
  const char* release;
  const char* message;
};
// Rows are tried in order, so each row only has to cover what the earlier rows missed. The first
// three rows rule on version alone, the fourth on build alone, and the last, with both limits at
// INT_MAX, matches anything left.
constexpr LadderRow kLadder[] = {
    {200, INT_MAX, "2.1", "Please upgrade to KVX 2.1 first."},
    {402, INT_MAX, "4.3", "Please upgrade to KVX 4.3 first."},
    {499, INT_MAX, "5.0", "Please upgrade to KVX 5.0 first."},
    {INT_MAX, 5564, "5.2-5565", "Please upgrade to KVX 5.2-5565 first."},
    {INT_MAX, INT_MAX, "6.0-7321", "Please upgrade to KVX 6.0-7321 first."},
};

// For example, version 502 with build 5564 passes none of the first three rows but fits the
// fourth, giving 5.2-5565. With build 5565 it falls through to the last row.
const LadderRow& LadderFind(int sysVersion, int sysBuild) {
  for (const LadderRow& row : kLadder) {
    if (sysVersion <= row.maxVersion && sysBuild <= row.maxBuild) return row;
  }
  return kLadder[sizeof(kLadder) / sizeof(kLadder[0]) - 1];
}
}  // namespace

const char* UPDTUpgradeReleaseFirst(int sysVersion, int sysBuild) {
  return LadderFind(sysVersion, sysBuild).release;
}

const char* UPDTUpgradeLadderMessage(int sysVersion, int sysBuild) {
  return LadderFind(sysVersion, sysBuild).message;
}

// A running install (both flags zero) needs a strictly newer build, so 7321 over 7321 is refused.
// A net install or an on-disk install also accepts the same build.
int UPDTBuildNumberAllowed(int sysBuild, int patchBuild, int netInstall, int onDisk) {
  if (netInstall == 0 && onDisk == 0) return patchBuild > sysBuild ? 1 : 0;
  return patchBuild >= sysBuild ? 1 : 0;
}

int UPDTVersionDecide(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, int netInstall,
                      int onDisk, const char** ladderMsg) {
  if (sys == nullptr || patch == nullptr) return -1;
  if (sys->nMajor < kMinMajor || patch->nMajor < kMinMajor) return UPDT_ERR_MAJOR_TOO_OLD;
  // Only a net install skips the ladder; onDisk alone does not. *ladderMsg is written only on this
  // path, so callers should set it to null first.
  if (netInstall == 0 && sys->nBuildNumber <= UPDT_LADDER_MAX_BUILD) {
    if (ladderMsg != nullptr) *ladderMsg = UPDTUpgradeLadderMessage(sys->nVersion, sys->nBuildNumber);
    return UPDT_ERR_UPGRADE_PATH;
  }
  if (!UPDTBuildNumberAllowed(sys->nBuildNumber, patch->nBuildNumber, netInstall, onDisk)) {
    return UPDT_ERR_BUILD_NOT_NEWER;
  }
  return 0;
}

// sys and patch must be non-null. Returns snprintf's count, which is larger than size-1 when the
// line was cut short. With no product version the four numbers are joined, for example 5.2.0.5565.
int UPDTUpgradeLogLineBuild(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, char* buf,
                            std::size_t size) {
  int n;
  if (sys->szProductVersion[0] != '\0') {
    n = std::snprintf(buf, size, "Upgrade from version %s.%d to version %s.%d", sys->szProductVersion,
                      sys->nBuildNumber, patch->szProductVersion, patch->nBuildNumber);
  } else {
    n = std::snprintf(buf, size, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->nMajor,
                      sys->nMinor, sys->nBuildPhase, sys->nBuildNumber, patch->szProductVersion,
                      patch->nBuildNumber);
  }
  return n;
}

int UPDTVersionCheck(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, int netInstall,
                     int onDisk, int* err) {
  // err is left untouched on this path, unlike every later failure.
  if (sys == nullptr || patch == nullptr || err == nullptr) {
    ZLOG_ERR("bad parameters");
    return -1;
  }
  const char* ladderMsg = nullptr;
  const int verdict = UPDTVersionDecide(sys, patch, netInstall, onDisk, &ladderMsg);
  if (verdict == UPDT_ERR_MAJOR_TOO_OLD) {
    ZLOG_ERR("orgMajorVersion=%d, patch version: %d", sys->nMajor, patch->nMajor);
    *err = verdict;
    return -1;
  }
  if (verdict == UPDT_ERR_UPGRADE_PATH) {
    ZLOG_ERR("orgKVXVersion=%d", sys->nVersion);
    UPDT_SET_USER_MESSAGE(ladderMsg);
    *err = verdict;
    return -1;
  }
  // Reached for every verdict other than the two above, including success.
  ZLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", sys->nBuildNumber, patch->nBuildNumber);
  if (verdict != 0) {
    *err = verdict;
    return -1;
  }
  char line[kLogLineCap];
  UPDTUpgradeLogLineBuild(sys, patch, line, sizeof(line));
  UPDTLog(line);
  return 0;
}
