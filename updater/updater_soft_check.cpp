// Compatibility soft check (-p): tells the user, in the patch's language,
// what blocks or affects the update, through "/tmp/customized_reason".
#include "updater/updater_soft_check.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/zeto_service.h"
#include "lib/storage/zeto_fs.h"
#include "lib/storage/zeto_volume.h"
#include "updater/updater_precheck.h"
#include "updater/updater_progress.h"
#include "updater/updater_settings.h"
#include "updater/updater_util.h"

// Packages listed under the "incompatible" heading. szName is the directory under /var/packages
// and szShown is the text put in the HTML item. The row with a null name ends the walk in
// PackagesCollect.
const UPDT_SOFT_PACKAGE g_updtIncompatiblePackages[] = {
    {"KestrelPad", "KestrelPad"},
    {"TarnWell", "TarnWell"},
    {nullptr, nullptr},
};

// Packages listed under the "never support" heading. The shown name may differ from the directory:
// "VellumSafe" is shown as "Vellum Safe".
const UPDT_SOFT_PACKAGE g_updtNeverSupportPackages[] = {
    {"Quillon", "Quillon"},
    {"FernMark", "FernMark"},
    {"VellumSafe", "Vellum Safe"},
    {"CorvaStore", "Corva Store"},
    {"BrackenWall", "Bracken Wall"},
    {nullptr, nullptr},
};

namespace {

// Cap for every path and list item built here, matching a 1024-byte buffer with its NUL.
constexpr std::size_t kPathMax = 1023;
// 2048 bytes, so the joined items of one table can hold at most 2047 bytes plus the NUL.
constexpr int kItemsBufSize = static_cast<int>(UPDT_SOFT_ITEMS_MAX + 1);
constexpr char kLdapService[] = "ldap-server";
constexpr char kPackageCheckName[] = "CheckPackageSizeFullVolume";

// Cuts by bytes, and only when s is longer than max; shorter text is left untouched.
void Cut(std::string& s, std::size_t max) {
  if (s.size() > max) s.resize(max);
}

// Characters of a path that would change the meaning of the HTML around it.
std::string HtmlSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Single quotes are escaped as well, so the path cannot close an attribute quoted either
      // way.
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Frees the strdup copies handed to dirname.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// Frees the whole volume chain (walked through pNext) in one call when the holder leaves scope.
struct VolumeListDeleter {
  void operator()(VOL_INFO* p) const { ZETOVolumeInfoListFree(p); }
};
using VolumeList = std::unique_ptr<VOL_INFO, VolumeListDeleter>;

// The directory of the program path, as dirname computes it.
bool ProgramDir(std::string* dir) {
  // dirname may change its argument, so it runs on a copy of the setting. Its result is copied
  // into *dir before the copy is freed at the end of the scope.
  CharPtr copy(strdup(g_updtSettings.szProgPath));
  if (!copy) {
    ZLOG_ERR("Failed to strdup, err=%m");
    return false;
  }
  *dir = dirname(copy.get());
  return true;
}

void ReasonKeySet(const char* key, const std::string& value, bool logFailure) {
  // Written by name: the name must be a file of ours first.
  const int fd = UPDTSharedFileOpen(UPDT_CUSTOMIZED_REASON_PATH);
  if (fd >= 0) close(fd);
  // logFailure only silences the log. The key is attempted either way.
  if (VLIBCFileSetKeyValue(UPDT_CUSTOMIZED_REASON_PATH, key, value.c_str(), nullptr) < 0 && logFailure) {
    ZLOG_ERR("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
  }
}

// Writes the verdict, "can_continue" always first.
void VerdictWrite(bool canContinue, const std::string& reason, bool logContinueFailure) {
  // logContinueFailure governs only the first key; a failure writing "reason" is always logged.
  ReasonKeySet(UPDT_REASON_KEY_CONTINUE, canContinue ? "yes" : "no", logContinueFailure);
  ReasonKeySet(UPDT_REASON_KEY_REASON, reason, true);
}

// Lets a strings-file value of up to 511 bytes be returned by value. It is zero-initialised, so a
// failed lookup yields "".
struct Text {
  char sz[UPDT_SOFT_TEXT_SIZE];
};

Text TextGet(const std::string& stringsPath, const char* key) {
  Text t{};
  // The found/missing answer is ignored: a missing key leaves an empty text, and the reason is
  // then built around an empty description.
  UPDTSoftCheckTextGet(stringsPath.c_str(), key, t.sz, sizeof(t.sz));
  return t;
}

// Step 4: a nearly full volume that holds iSCSI LUNs blocks the update.
// 0 passed, 62 blocked or failed.
int IscsiCheck(const std::string& stringsPath) {
  // Enumerates the volumes of both location flags. The chain is owned by volumes and freed on
  // every return below.
  VolumeList volumes(ZETOVolumeAllEnum(0, ZETO_VOL_LOC_INTERNAL | ZETO_VOL_LOC_EUNIT, 0));
  for (const VOL_INFO* v = volumes.get(); v != nullptr; v = v->pNext) {
    // A volume with more than 104857600 bytes available is skipped. Exactly 104857600 still counts
    // as nearly full.
    if (ZETOFSGetFSAvailSize(v->szMountPoint) > UPDT_SOFT_FULL_VOLUME_BYTES) continue;
    // -1 (the section list could not be had) returns 62 without writing any verdict.
    int found = UPDTSoftCheckVolumeHasLun(v->szMountPoint);
    if (found < 0) {
      ZLOG_ERR("Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
      ZLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
      return UPDT_SOFT_CHECK_INFORM;
    }
    if (found == 0) continue;
    ZLOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", v->szMountPoint);
    Text desc = TextGet(stringsPath, UPDT_SOFT_KEY_FULL_VOLUME);
    // The first nearly full volume that holds a LUN ends the loop, so only that volume is named in
    // the text.
    VerdictWrite(false, UPDTSoftCheckIscsiReason(desc.sz, v->szMountPoint), true);
    ZLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
    return UPDT_SOFT_CHECK_INFORM;
  }
  return 0;
}

// Step 5 (HA cluster running, this node active): an enabled LDAP server on an
// old build blocks the update. 0 passed, 62 blocked or failed.
int LdapCheck(const std::string& stringsPath) {
  UPDT_SYS_INFO sys{};
  int err = 0;
  if (UPDTSysInfoGet("/", &sys, &err) < 0) {
    ZLOG_ERR("Failed to get system info, errorNum = %d", err);
    ZLOG_ERR("Failed to check ldap server enable state.");
    return UPDT_SOFT_CHECK_INFORM;
  }
  // A build above 15016 passes. A service answer other than 1 (disabled or an error) also passes.
  if (sys.nBuildNumber > UPDT_SOFT_LDAP_BUILD_MAX || ZETOServiceIsEnabled(kLdapService) != 1) return 0;
  Text desc = TextGet(stringsPath, UPDT_SOFT_KEY_LDAP);
  VerdictWrite(false, UPDTSoftCheckLineReason(desc.sz), true);
  ZLOG_ERR("Failed to check ldap server enable state.");
  return UPDT_SOFT_CHECK_INFORM;
}

// Appends the items of the packages of table that are installed and enabled.
void PackagesCollect(const UPDT_SOFT_PACKAGE* table, VLIBCStrList** plist) {
  // Ends at the row with a null name, so each table must keep its terminating row.
  for (const UPDT_SOFT_PACKAGE* p = table; p->szName != nullptr; ++p) {
    std::string enabled = std::string("/var/packages/") + p->szName + "/enabled";
    Cut(enabled, kPathMax);
    // Only a regular file named "enabled" counts; a missing file or a directory in its place skips
    // the package.
    if (!VLIBCFileIsRegular(enabled.c_str())) continue;
    std::string item = UPDTSoftCheckListItem(p->szShown);
    // A failed append is logged and drops just that package; the rest of the table is still
    // scanned.
    if (VLIBCListAppend(plist, item.c_str()) < 0) {
      ZLOG_ERR("Failed to append %s to list", item.c_str());
    }
  }
}

std::string ItemsJoin(const VLIBCStrList* list, const char* what) {
  char buf[kItemsBufSize];
  // The items are joined with no separator, since each one is a complete <li> element.
  if (VLIBCListDumpToStr(list, "", buf, sizeof(buf)) < 0) {
    ZLOG_ERR("Failed to dump %s list to string", what);
  }
  // Forcing the last byte to NUL keeps the returned text at most 2047 bytes.
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

std::string StringsPathIn(const std::string& dir, const char* lang) {
  // A null lang becomes empty. For example, dir "/volume1/upd@te" with "enu" gives
  // "/volume1/upd@te/texts/enu/strings".
  std::string path = dir + "/texts/" + (lang ? lang : "") + "/strings";
  Cut(path, kPathMax);
  return path;
}

}  // namespace

std::string UPDTSoftCheckStringsPath(const char* progPath, const char* lang) {
  // A null progPath is treated as "". dirname gives "." for both "" and "updater", so these
  // resolve under "./texts". A failed strdup gives an empty path.
  CharPtr copy(strdup(progPath ? progPath : ""));
  if (!copy) return std::string();
  return StringsPathIn(dirname(copy.get()), lang);
}

int UPDTSoftCheckTextGet(const char* stringsPath, const char* key, char* text, int size) {
  // A null buffer or a size of 0 or less answers 0 without reading the file.
  if (text == nullptr || size <= 0) return 0;
  std::memset(text, 0, static_cast<std::size_t>(size));
  // Any result below 1 is taken as a miss.
  if (VLIBCFileGetKeyValue(stringsPath, key, text, size, 0) < 1) {
    ZLOG_ERR("Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    // The buffer is cleared again, so a miss leaves an empty text whatever the read put there.
    std::memset(text, 0, static_cast<std::size_t>(size));
    return 0;
  }
  // The last byte is forced to NUL, so text is terminated even when the read filled the whole
  // buffer.
  text[size - 1] = '\0';
  return 1;
}

std::string UPDTSoftCheckFormat(const char* fmt, const char* arg, std::size_t max) {
  std::string out;
  if (fmt == nullptr) return out;
  bool filled = false;
  // Stops once the output passes max, so a huge argument is not copied in full. For "abc%s" with
  // "0123456789" and max 5, the output reaches "abc0123456789" (13 bytes), the loop ends and Cut
  // leaves "abc01".
  for (const char* p = fmt; *p != '\0' && out.size() <= max; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 's' && !filled) {
      out += arg ? arg : "";
      filled = true;
      ++p;
    } else {
      out += *p;
    }
  }
  Cut(out, max);
  return out;
}

std::string UPDTSoftCheckReleaseReason(const char* fmt, const char* osName, int versionNumber,
                                       int buildNumber) {
  // A null osName becomes empty. For "KVX" at version 600 and build 7320 this gives "KVX
  // 6.0-7321", which is cut to 127 bytes before filling fmt.
  std::string release = std::string(osName ? osName : "") + " " +
                        UPDTUpgradeReleaseFirst(versionNumber, buildNumber);
  Cut(release, UPDT_SOFT_RELEASE_MAX);
  return UPDTSoftCheckFormat(fmt, release.c_str(), UPDT_SOFT_REASON_MAX);
}

std::string UPDTSoftCheckIscsiReason(const char* desc, const char* volumePath) {
  std::string volume(volumePath ? volumePath : "");
  // The path is cut to 31 bytes before escaping, so the escaped form can be longer. The whole text
  // is then cut to 511.
  Cut(volume, UPDT_SOFT_VOLUME_NAME_MAX);
  std::string text = std::string(desc ? desc : "") + "<br>[" + HtmlSafe(volume) + "]";
  Cut(text, UPDT_SOFT_PART_MAX);
  return text;
}

std::string UPDTSoftCheckLineReason(const char* desc) {
  std::string text = std::string(desc ? desc : "") + "<br>";
  Cut(text, UPDT_SOFT_PART_MAX);
  return text;
}

std::string UPDTSoftCheckListItem(const char* shown) {
  // A null name gives an empty item. The item is cut to 1023 bytes, which can drop its closing tag
  // on a very long name.
  std::string item = std::string("<li style=\"list-style-position: inside;\">") + (shown ? shown : "") +
                     "</li>";
  Cut(item, kPathMax);
  return item;
}

std::string UPDTSoftCheckPackagePart(const char* incHeading, const std::string& incItems,
                                     const char* neverHeading, const std::string& neverItems) {
  std::string part;
  // A heading and its "<br>" are added only for a table that found something; two empty tables
  // give "".
  if (!incItems.empty()) part += std::string(incHeading ? incHeading : "") + incItems + "<br>";
  if (!neverItems.empty()) part += std::string(neverHeading ? neverHeading : "") + neverItems + "<br>";
  Cut(part, UPDT_SOFT_REASON_MAX);
  return part;
}

std::string UPDTSoftCheckReasonJoin(const std::string& packagePart, const std::string& volumePart) {
  std::string reason = packagePart + volumePart;
  Cut(reason, UPDT_SOFT_REASON_MAX);
  return reason;
}

int UPDTSoftCheckVolumeHasLun(const char* volumePath) {
  // The target configuration is checked first. If it is missing or has no section, the LUN
  // configuration is tried.
  static const char* const kConfs[] = {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"};
  for (const char* conf : kConfs) {
    std::string path = std::string(volumePath ? volumePath : "") + conf;
    Cut(path, kPathMax);
    if (!VLIBCFileIsRegular(path.c_str())) continue;
    VLIBCListHolder sections(1024);
    // A holder that could not be had answers -1, which IscsiCheck treats as a failure.
    if (!sections) return -1;
    // Sections read before a failure later in the file still count.
    VLIBCFileEnumSection(path.c_str(), sections.ptr());
    // One section is enough; its content is not examined.
    if (sections.count() > 0) return 1;
  }
  return 0;
}

int UPDTCompatibilitySoftCheck() {
  // 1. Only the active node of a running HA cluster tells its user anything.
  const bool haRunning = VLIBCHaIsRunning() == 1;
  // Without a running cluster the check goes on. On a node that is not active (including an error
  // answer) it returns 0 without touching the reason file.
  if (haRunning && VLIBCHaIsActive() != 1) return 0;

  // 2. The patch's strings file for the language.
  std::string progDir;
  if (!ProgramDir(&progDir)) return UPDT_SOFT_CHECK_INFORM;
  const std::string stringsPath = StringsPathIn(progDir, g_updtSettings.szLang);
  // Any earlier reason file is removed first, so a later early return leaves no stale verdict. A
  // missing strings file therefore gives 62 with no file at all.
  unlink(UPDT_CUSTOMIZED_REASON_PATH);
  if (!VLIBCFileIsRegular(stringsPath.c_str())) {
    ZLOG_ERR("Failed to get strings! %s" VLIBC_ERR_FMT, stringsPath.c_str(), VLIBC_ERR_ARGS);
    return UPDT_SOFT_CHECK_INFORM;
  }

  // 3. An installed release too old for a direct update.
  UPDT_SYS_INFO sys{};
  int err = 0;
  if (UPDTSysInfoGet("/", &sys, &err) < 0) {
    ZLOG_ERR("Failed to get system info, errorNum = %d", err);
    ZLOG_ERR("Failed to parse version to update");
    return UPDT_SOFT_CHECK_INFORM;
  }
  // Builds up to 7320 get the release text.
  if (sys.nBuildNumber <= UPDT_SOFT_RELEASE_BUILD_MAX) {
    ZLOG_ERR("orgKVXVersion=%d", sys.nVersion);
    Text fmt = TextGet(stringsPath, UPDT_SOFT_KEY_NOT_ENOUGH_VERSION);
    std::string reason = UPDTSoftCheckReleaseReason(fmt.sz, sys.szOsName, sys.nVersion, sys.nBuildNumber);
    VerdictWrite(false, reason, false);
    // When the strings file lacks the text, the reason is empty and the checks go on. The keys
    // just written are written again by any later verdict.
    if (!reason.empty()) {
      ZLOG_ERR("Version not enough");
      return UPDT_SOFT_CHECK_INFORM;
    }
  }

  // 4. Nearly full volumes holding iSCSI LUNs.
  if (IscsiCheck(stringsPath) != 0) return UPDT_SOFT_CHECK_INFORM;

  // 5. The LDAP server on an HA cluster.
  if (haRunning && LdapCheck(stringsPath) != 0) return UPDT_SOFT_CHECK_INFORM;

  // 6. Installed packages the new release does not run.
  VLIBCListHolder incompatible(512);
  VLIBCListHolder neverSupport(512);
  if (!incompatible || !neverSupport) {
    ZLOG_ERR("Failed to allocate list");
    ZLOG_ERR("soft check failed");
    return UPDT_SOFT_CHECK_INFORM;
  }
  PackagesCollect(g_updtIncompatiblePackages, incompatible.ptr());
  PackagesCollect(g_updtNeverSupportPackages, neverSupport.ptr());

  // 7. The package part.
  std::string packagePart;
  // Headings are read only when at least one table found an installed package.
  if (incompatible.count() > 0 || neverSupport.count() > 0) {
    Text incHeading = TextGet(stringsPath, UPDT_SOFT_KEY_INCOMPATIBLE);
    Text neverHeading = TextGet(stringsPath, UPDT_SOFT_KEY_NEVER_SUPPORT);
    std::string incItems = ItemsJoin(incompatible.get(), "incompatible");
    std::string neverItems = ItemsJoin(neverSupport.get(), "never_support");
    packagePart = UPDTSoftCheckPackagePart(incHeading.sz, incItems, neverHeading.sz, neverItems);
  }

  // 8. The patch's version record, for its package size.
  std::string patchDir;
  // The same directory as in step 2; the version record is read from next to the program.
  if (!ProgramDir(&patchDir)) {
    ZLOG_ERR("soft check failed");
    return UPDT_SOFT_CHECK_INFORM;
  }
  UPDT_PATCH_INFO patch{};
  err = 0;
  if (UPDTPatchInfoGet(patchDir.c_str(), &patch, &err) < 0) {
    ZLOG_ERR("Failed to get patch info, errorNum = %d", err);
    ZLOG_ERR("soft check failed");
    return UPDT_SOFT_CHECK_INFORM;
  }

  // 9. Room on a volume for the package images.
  std::string volumePart;
  // A nonzero answer for the extract size adds the full-volume line to the reason.
  if (UPDTPackageSizeCheck(kPackageCheckName, patch.llPackageExtractSize, nullptr) != 0) {
    Text desc = TextGet(stringsPath, UPDT_SOFT_KEY_FULL_VOLUME);
    volumePart = UPDTSoftCheckLineReason(desc.sz);
  }

  // 10.-12. The informative verdict.
  std::string reason = UPDTSoftCheckReasonJoin(packagePart, volumePart);
  // The verdict here always says "yes": packages and room are told, not blocked. For example, one
  // incompatible package with enough room gives "<heading><li...>...</li><br>", can_continue=yes
  // and 62.
  VerdictWrite(true, reason, true);
  if (reason.empty()) return 0;
  ZLOG_ERR("Inform user or block update flow");
  return UPDT_SOFT_CHECK_INFORM;
}
