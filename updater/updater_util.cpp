// Readers of the version records: the installed system's (under a root) and
// the patch's (in its directory).
#include "updater/updater_util.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "lib/core/file_path_join.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

// Capacities of the values as they are read (terminator included).
constexpr int kUniqueCap = 129;
// A value needing more than cap - 1 bytes fails its read. For example, a 9-digit build number does
// not fit kBuildNumberCap and counts as a missing key, as the tests expect.
constexpr int kOsNameCap = 9;
constexpr int kMajorCap = 5;
constexpr int kMinorCap = 5;
constexpr int kBuildPhaseCap = 17;
constexpr int kProductVersionCap = 33;
constexpr int kBuildNumberCap = 9;
// Size values are read as text and converted with LeadingDecimal, so they may exceed 32 bits.
constexpr int kSizeCap = 128;

// Path buffers of the readers (terminator included).
constexpr std::size_t kSysPathCap = 128;
constexpr std::size_t kPatchPathCap = 512;

// Relative names joined to the root with "%s/%s" (a root of "/" gives "//...").
constexpr const char* kSysInfoConf = "etc.defaults/zetoinfo.conf";
// Both names are joined under the same root, and zetoinfo.conf is read first, so a root holding
// neither file fails on "unique" (error 8).
constexpr const char* kSysVersion = "etc.defaults/VERSION";

// The decimal value of the leading digits of text (no digits: 0), saturated
// at LLONG_MAX.
long long LeadingDecimal(const char* text) {
  long long value = 0;
  // Stops at the first non-digit, so "12abc" gives 12 and "beta" gives 0.
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    // The check comes before multiplying: value * 10 + digit exceeds LLONG_MAX exactly when value
    // > (LLONG_MAX - digit) / 10. "5000000000" passes untouched, while a run of 20 nines returns
    // LLONG_MAX.
    if (value > (LLONG_MAX - digit) / 10) return LLONG_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The same saturated at INT_MAX, for the 32-bit fields.
int LeadingDecimalInt(const char* text) {
  long long v = LeadingDecimal(text);
  // Clamps instead of narrowing, so a huge text never wraps to a negative int.
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// major * 100 + (minor % 100), saturated.
int VersionNumber(int major, int minor) {
  // Computed in long long so that major * 100 cannot overflow int. minor keeps only its last two
  // digits: major 6 and minor 105 give 600 + 5 = 605.
  long long v = static_cast<long long>(major) * 100 + (minor % 100);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Copies src into a field of cap bytes, cutting it.
void CopyField(char* dst, std::size_t cap, const char* src) {
  // A zero cap writes nothing, not even a terminator.
  if (cap == 0) return;
  // strnlen stops at cap - 1, so dst always ends with a terminator and longer text is cut; with
  // cap 5, "12345" keeps "1234".
  const std::size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// VLIBCFileGetKeyValue into buf; an empty path (too long) is a failed read.
int ReadKey(const std::string& path, const char* key, char* buf, int cap) {
  if (path.empty()) return -1;
  // Callers compare the result with 1 or 0: below 1 fails a required key, while productversion
  // fails only below 0.
  return VLIBCFileGetKeyValue(path.c_str(), key, buf, cap, 0);
}

// Records a fault: the kind, the key and its buffer.
int Fault(UPDT_READ_FAULT* f, int kind, const char* key, int cap) {
  // Always returns -1 so callers can return it directly; for faults not about a key, szKey is null
  // and nKeyCap is 0.
  f->nKind = kind;
  f->szKey = key;
  f->nKeyCap = cap;
  return -1;
}

}  // namespace

int UPDTSysInfoRead(const char* root, UPDT_SYS_INFO* rec, int* err, UPDT_READ_FAULT* fault) {
  // Null arguments return before fault is zeroed, so err and fault keep whatever the caller had.
  if (root == nullptr || rec == nullptr || err == nullptr || fault == nullptr) return -1;
  // Zeroed first, so a success leaves nKind as UPDT_READ_OK and the unused texts empty.
  std::memset(fault, 0, sizeof(*fault));
  const std::string conf = VLIBCFilePathJoin(root, kSysInfoConf, kSysPathCap);
  const std::string version = VLIBCFilePathJoin(root, kSysVersion, kSysPathCap);
  // When a join does not fit, the root is shown instead of an empty path.
  const char* confShown = conf.empty() ? root : conf.c_str();
  const char* versionShown = version.empty() ? root : version.c_str();

  char unique[kUniqueCap] = {};
  char osName[kOsNameCap] = {};
  char major[kMajorCap] = {};
  char minor[kMinorCap] = {};
  char buildPhase[kBuildPhaseCap] = {};
  char productVersion[kProductVersionCap] = {};
  char buildNumber[kBuildNumberCap] = {};

  // szPath is set before each file's reads, so a failure names the file being read at that moment;
  // it moves to the VERSION path after the conf keys.
  CopyField(fault->szPath, sizeof(fault->szPath), confShown);
  if (ReadKey(conf, "unique", unique, sizeof(unique)) < 1) {
    *err = UPDT_ERR_SYS_UNIQUE;
    return Fault(fault, UPDT_READ_NO_KEY, "unique", kUniqueCap);
  }
  // os_name is optional; a failed read puts the default name in its place.
  if (ReadKey(conf, "os_name", osName, sizeof(osName)) < 1) {
    CopyField(osName, sizeof(osName), "KVX");
  }
  CopyField(fault->szPath, sizeof(fault->szPath), versionShown);
  const struct {
    const char* key;
    char* buf;
    int cap;
  } head[] = {{"majorversion", major, kMajorCap},
              {"minorversion", minor, kMinorCap},
              {"buildphase", buildPhase, kBuildPhaseCap}};
  // The three keys are checked in this order, and the first failure ends the read with that key
  // and its cap in fault.
  for (const auto& k : head) {
    if (ReadKey(version, k.key, k.buf, k.cap) < 1) {
      *err = UPDT_ERR_SYS_VERSION;
      return Fault(fault, UPDT_READ_NO_KEY, k.key, k.cap);
    }
  }
  // productversion is optional: a failure sets a flag for the caller to log, and reading continues
  // with an empty value.
  if (ReadKey(version, "productversion", productVersion, sizeof(productVersion)) < 0) {
    fault->blProductVersionUnread = 1;
    productVersion[0] = '\0';
  }
  // Read after productversion, so an unreadable productversion is flagged even when this key then
  // fails.
  if (ReadKey(version, "buildnumber", buildNumber, sizeof(buildNumber)) < 1) {
    *err = UPDT_ERR_SYS_VERSION;
    return Fault(fault, UPDT_READ_NO_KEY, "buildnumber", kBuildNumberCap);
  }

  // Numbers come from leading digits only, so a buildphase word such as "beta" gives 0 and is
  // accepted.
  rec->nMajor = LeadingDecimalInt(major);
  rec->nMinor = LeadingDecimalInt(minor);
  rec->nVersion = VersionNumber(rec->nMajor, rec->nMinor);
  rec->nBuildNumber = LeadingDecimalInt(buildNumber);
  rec->nBuildPhase = LeadingDecimalInt(buildPhase);
  CopyField(rec->szProductVersion, sizeof(rec->szProductVersion), productVersion);
  CopyField(rec->szUnique, sizeof(rec->szUnique), unique);
  CopyField(rec->szOsName, sizeof(rec->szOsName), osName);

  // Rejects a build number of 0 and any version up to 99, that is, a major of 0, since minor alone
  // adds at most 99. Major 1 gives at least 100 and passes. A build number word such as "abc"
  // parses as 0 and lands here.
  if (rec->nBuildNumber == 0 || rec->nVersion <= 99) {
    // szPath is replaced by the root, and the raw texts are kept for the log line that shows them.
    CopyField(fault->szPath, sizeof(fault->szPath), root);
    CopyField(fault->szBuildNumber, sizeof(fault->szBuildNumber), buildNumber);
    CopyField(fault->szMajor, sizeof(fault->szMajor), major);
    CopyField(fault->szMinor, sizeof(fault->szMinor), minor);
    *err = UPDT_ERR_SYS_VERSION;
    return Fault(fault, UPDT_READ_BAD_NUMBERS, nullptr, 0);
  }
  return 0;
}

int UPDTSysInfoGet(const char* root, UPDT_SYS_INFO* rec, int* err) {
  if (root == nullptr || rec == nullptr || err == nullptr) {
    ZLOG_ERR("bad parameters");
    return -1;
  }
  // No zeroing is needed here: UPDTSysInfoRead zeroes f once its argument check passes, and these
  // pointers were already checked.
  UPDT_READ_FAULT f;
  const int rc = UPDTSysInfoRead(root, rec, err, &f);
  // Logged whatever the outcome, and before any error line.
  if (f.blProductVersionUnread) ZLOG_ERR("fail to read porduct version in %s", f.szPath);
  if (rc == 0) return 0;
  if (f.nKind == UPDT_READ_BAD_NUMBERS) {
    ZLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", f.szPath, f.szBuildNumber,
             f.szMajor, f.szMinor);
    return -1;
  }
  const struct {
    const char* key;
    const char* msg;
  } kMessages[] = {{"unique", "fail to read company in %s"},
                   {"majorversion", "fail to read major version in %s"},
                   {"minorversion", "fail to read minor version in %s"},
                   {"buildphase", "fail to read buildphase in %s"},
                   {"buildnumber", "fail to read buildnumber in %s"}};
  // A NO_KEY fault from the reader always names one of these five keys, so exactly one row logs.
  for (const auto& m : kMessages) {
    if (std::strcmp(m.key, f.szKey) != 0) continue;
    // Formatted into a local buffer sized for the longest path plus the message, then logged with
    // a plain "%s".
    char text[sizeof(f.szPath) + 64];
    std::snprintf(text, sizeof(text), m.msg, f.szPath);
    ZLOG_ERR("%s", text);
  }
  return -1;
}

// The patch's VERSION keys (see UPDTPatchVersionKeys).
constexpr UPDT_VERSION_KEY kPatchVersionKeys[] = {
    {"unique", kUniqueCap, false, true},
    {"majorversion", kMajorCap, true, true},
    {"minorversion", kMinorCap, true, true},
    {"buildphase", kBuildPhaseCap, true, true},
    {"productversion", kProductVersionCap, false, false},
    {"buildnumber", kBuildNumberCap, true, true},
    {"extractsize", kSizeCap, true, true},
    {"packageextractsize", kSizeCap, true, true},
    {"indexdbextractsize", kSizeCap, true, true},
    {"zetohdpackimgextractsize", kSizeCap, true, true},
};

// Answers the same table the reader walks, so a writer of VERSION files and this reader share its
// keys, caps and required flags.
std::span<const UPDT_VERSION_KEY> UPDTPatchVersionKeys() { return kPatchVersionKeys; }

int UPDTPatchInfoRead(const char* dir, UPDT_PATCH_INFO* rec, int* err, UPDT_READ_FAULT* fault) {
  // Null arguments return before fault is zeroed, leaving err and fault as the caller had them.
  if (dir == nullptr || rec == nullptr || err == nullptr || fault == nullptr) return -1;
  std::memset(fault, 0, sizeof(*fault));
  // Joined as "<dir>/VERSION", which is what the quiet-reader test expects in szPath.
  const std::string path = VLIBCFilePathJoin(dir, UPDT_PATCH_VERSION_FILE, kPatchPathCap);
  CopyField(fault->szPath, sizeof(fault->szPath), path.empty() ? dir : path.c_str());
  struct stat st;
  // The file must exist, be a regular file, carry the owner-read bit and be non-empty. The mode
  // bit is tested rather than actual access, so a file without it fails even for a user who could
  // read it.
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IRUSR) == 0 || st.st_size <= 0) {
    *err = UPDT_ERR_PATCH_VERSION;
    return Fault(fault, UPDT_READ_BAD_FILE, nullptr, 0);
  }

  // One buffer per key of the table, in its order.
  enum { kUnique, kMajor, kMinor, kBuildPhase, kProductVersion, kBuildNumber, kExtract, kPackage, kIndexdb, kHdpack };
  // Every row has kUniqueCap bytes, the largest cap in the table, while each read is limited by
  // its own nCap.
  char values[std::size(kPatchVersionKeys)][kUniqueCap] = {};
  for (std::size_t i = 0; i < std::size(kPatchVersionKeys); ++i) {
    const UPDT_VERSION_KEY& k = kPatchVersionKeys[i];
    const int got = ReadKey(path, k.szKey, values[i], k.nCap);
    // Only productversion is not required: a failure below 0 flags it and clears its row, and the
    // loop moves on.
    if (!k.blRequired) {
      if (got < 0) {
        fault->blProductVersionUnread = 1;
        values[i][0] = '\0';
      }
      continue;
    }
    // Keys are read in table order, so a missing "unique", being first, outweighs any later gap
    // and gives UPDT_ERR_PATCH_UNIQUE; every other key gives UPDT_ERR_PATCH_VERSION.
    if (got < 1) {
      *err = i == kUnique ? UPDT_ERR_PATCH_UNIQUE : UPDT_ERR_PATCH_VERSION;
      return Fault(fault, UPDT_READ_NO_KEY, k.szKey, k.nCap);
    }
  }
  const char* unique = values[kUnique];
  const char* major = values[kMajor];
  const char* minor = values[kMinor];
  const char* buildPhase = values[kBuildPhase];
  const char* productVersion = values[kProductVersion];
  const char* buildNumber = values[kBuildNumber];
  const char* extractSize = values[kExtract];
  const char* packageSize = values[kPackage];
  const char* indexdbSize = values[kIndexdb];
  const char* hdpackSize = values[kHdpack];

  CopyField(rec->szUnique, sizeof(rec->szUnique), unique);
  CopyField(rec->szProductVersion, sizeof(rec->szProductVersion), productVersion);
  rec->nMajor = LeadingDecimalInt(major);
  rec->nMinor = LeadingDecimalInt(minor);
  rec->nBuildPhase = LeadingDecimalInt(buildPhase);
  rec->nBuildNumber = LeadingDecimalInt(buildNumber);
  rec->nVersion = VersionNumber(rec->nMajor, rec->nMinor);
  // Sizes keep the full 64-bit range, so "5000000000" stays 5000000000; they play no part in the
  // number check below.
  rec->llExtractSize = LeadingDecimal(extractSize);
  rec->llPackageExtractSize = LeadingDecimal(packageSize);
  rec->llIndexdbExtractSize = LeadingDecimal(indexdbSize);
  rec->llHdpackImgExtractSize = LeadingDecimal(hdpackSize);

  // Same rule as for the system record; here szPath keeps the VERSION path.
  if (rec->nBuildNumber == 0 || rec->nVersion <= 99) {
    CopyField(fault->szBuildNumber, sizeof(fault->szBuildNumber), buildNumber);
    CopyField(fault->szMajor, sizeof(fault->szMajor), major);
    CopyField(fault->szMinor, sizeof(fault->szMinor), minor);
    *err = UPDT_ERR_PATCH_VERSION;
    return Fault(fault, UPDT_READ_BAD_NUMBERS, nullptr, 0);
  }
  return 0;
}

int UPDTPatchInfoGet(const char* dir, UPDT_PATCH_INFO* rec, int* err) {
  if (dir == nullptr || rec == nullptr || err == nullptr) {
    ZLOG_ERR("bad parameters");
    return -1;
  }
  UPDT_READ_FAULT f;
  const int rc = UPDTPatchInfoRead(dir, rec, err, &f);
  // On success, the product version flag is the only thing logged.
  if (rc == 0) {
    if (f.blProductVersionUnread) ZLOG_ERR("Fail to read new product version");
    return 0;
  }
  // An unusable file logs only its path.
  if (f.nKind == UPDT_READ_BAD_FILE) {
    ZLOG_ERR("the file [%s]", f.szPath);
    return -1;
  }
  if (f.nKind == UPDT_READ_BAD_NUMBERS) {
    if (f.blProductVersionUnread) ZLOG_ERR("Fail to read new product version");
    ZLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", f.szPath, f.szBuildNumber,
             f.szMajor, f.szMinor);
    return -1;
  }
  // "unique" is missing without a log line; the others name what failed.
  const struct {
    const char* key;
    const char* msg;
  } kMessages[] = {{"majorversion", "Fail to read new major version"},
                   {"minorversion", "Fail to read new minor version"},
                   {"buildphase", "Fail to read new build phase"},
                   {"buildnumber", "Fail to read new build number"},
                   {"extractsize", "Fail to get patch size"},
                   {"packageextractsize", "Fail to get package size"},
                   {"indexdbextractsize", "Fail to get indexdb size"},
                   {"zetohdpackimgextractsize", "Fail to get zetohdpack size"}};
  // The product version line comes before the key's line; with "unique" missing, no row matches,
  // so that line alone may appear.
  if (f.blProductVersionUnread) ZLOG_ERR("Fail to read new product version");
  for (const auto& m : kMessages) {
    if (std::strcmp(m.key, f.szKey) == 0) ZLOG_ERR("%s", m.msg);
  }
  return -1;
}
