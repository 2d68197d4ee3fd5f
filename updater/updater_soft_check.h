// Compatibility soft check (-p): the conditions a user must know about before
// an update starts, told in the patch's language through an HTML fragment and
// a verdict in UPDT_CUSTOMIZED_REASON_PATH.
#pragma once

#include <cstddef>
#include <string>

#define UPDT_CUSTOMIZED_REASON_PATH "/tmp/customized_reason"
#define UPDT_REASON_KEY_CONTINUE "can_continue"
#define UPDT_REASON_KEY_REASON "reason"

// Exit status of a check that found something (or failed itself).
inline constexpr int UPDT_SOFT_CHECK_INFORM = 62;

// Limits of the texts the check builds (bytes, terminator excluded).
inline constexpr std::size_t UPDT_SOFT_REASON_MAX = 8191;   // the whole "reason"
inline constexpr std::size_t UPDT_SOFT_PART_MAX = 511;      // one hard-check text / the volume part
inline constexpr std::size_t UPDT_SOFT_RELEASE_MAX = 127;   // "<os name> <release>"
inline constexpr std::size_t UPDT_SOFT_ITEMS_MAX = 2047;    // the joined items of one package table
inline constexpr std::size_t UPDT_SOFT_VOLUME_NAME_MAX = 31;  // volume path shown in the iSCSI text
inline constexpr int UPDT_SOFT_TEXT_SIZE = 512;             // buffer of one strings-file text

// Installed builds up to these are examined by the release and LDAP checks.
inline constexpr int UPDT_SOFT_RELEASE_BUILD_MAX = 7320;
inline constexpr int UPDT_SOFT_LDAP_BUILD_MAX = 15016;
// A volume with at most this many bytes available counts as nearly full.
inline constexpr unsigned long long UPDT_SOFT_FULL_VOLUME_BYTES = 104857600ULL;

// Keys of the patch's strings file.
#define UPDT_SOFT_KEY_NOT_ENOUGH_VERSION "not_enough_version"
#define UPDT_SOFT_KEY_FULL_VOLUME "full_volume_desc"
#define UPDT_SOFT_KEY_LDAP "ldap_with_sha_desc"
#define UPDT_SOFT_KEY_INCOMPATIBLE "incompatible_desc"
#define UPDT_SOFT_KEY_NEVER_SUPPORT "never_support_desc"

// Runs the check with the program path and language code of the run settings.
// 0: nothing to tell (or HA passive node); 62: read UPDT_CUSTOMIZED_REASON_PATH
// (also for every failure of the check itself).
int UPDTCompatibilitySoftCheck();

// ---- the pieces of the check, each reachable on its own ----

// A package the new release does not run, and the name the user sees.
struct UPDT_SOFT_PACKAGE {
  const char* szName;   // directory under /var/packages
  const char* szShown;  // name in the HTML list
};
// The two fixed tables, each ended by a row with a null name.
extern const UPDT_SOFT_PACKAGE g_updtIncompatiblePackages[];
extern const UPDT_SOFT_PACKAGE g_updtNeverSupportPackages[];

// The strings file of the patch whose program is progPath:
// "<dirname(progPath)>/texts/<lang>/strings", cut to 1023 bytes.
std::string UPDTSoftCheckStringsPath(const char* progPath, const char* lang);

// Reads key of the strings file into text (size bytes, cleared first). 1 when
// a value was found; otherwise logs "Failed to find key [..]" with the error
// record, leaves text empty and answers 0.
int UPDTSoftCheckTextGet(const char* stringsPath, const char* key, char* text, int size);

// Fills the first "%s" of the patch's text fmt with arg ("%%" gives "%", any
// other "%" stays as written; the text is never used as a printf format).
// The result is cut to max bytes.
std::string UPDTSoftCheckFormat(const char* fmt, const char* arg, std::size_t max);

// The text of the release check: fmt (the "not_enough_version" text) filled
// with "<osName> <release>", the release to install first being the one of
// the version gate's ladder (UPDTUpgradeReleaseFirst).
std::string UPDTSoftCheckReleaseReason(const char* fmt, const char* osName, int versionNumber,
                                       int buildNumber);

// The text of the iSCSI check: "<desc><br>[<volume path cut to 31>]", with the
// path made safe for HTML, cut to UPDT_SOFT_PART_MAX.
std::string UPDTSoftCheckIscsiReason(const char* desc, const char* volumePath);

// "<desc><br>" cut to UPDT_SOFT_PART_MAX (the LDAP text and the volume part).
std::string UPDTSoftCheckLineReason(const char* desc);

// One HTML list item for a package's shown name.
std::string UPDTSoftCheckListItem(const char* shown);

// The package part from the two headings and the joined items of each table
// (empty items: that table found nothing). Cut to UPDT_SOFT_REASON_MAX.
std::string UPDTSoftCheckPackagePart(const char* incHeading, const std::string& incItems,
                                     const char* neverHeading, const std::string& neverItems);

// The whole reason of the informative verdict, cut to UPDT_SOFT_REASON_MAX.
std::string UPDTSoftCheckReasonJoin(const std::string& packagePart, const std::string& volumePart);

// 1 when the volume at volumePath has an "iscsi_lun.conf" with at least one
// [section] (under "@iSCSITrg", else under "@iSCSI/LUN"); 0 when not; -1 when
// the list for the sections cannot be had.
int UPDTSoftCheckVolumeHasLun(const char* volumePath);
