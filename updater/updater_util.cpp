// Readers of the version records: the installed system's (under a root) and
// the patch's (in its directory).
#include "updater/updater_util.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

// Capacities of the values as they are read (terminator included).
constexpr int kUniqueCap = 129;
constexpr int kOsNameCap = 9;
constexpr int kMajorCap = 5;
constexpr int kMinorCap = 5;
constexpr int kBuildPhaseCap = 17;
constexpr int kProductVersionCap = 33;
constexpr int kBuildNumberCap = 9;
constexpr int kSizeCap = 128;

// Path buffers of the readers (terminator included).
constexpr std::size_t kSysPathCap = 128;
constexpr std::size_t kPatchPathCap = 512;

// Relative names joined to the root with "%s/%s" (a root of "/" gives "//...").
constexpr const char* kSysInfoConf = "etc.defaults/zetoinfo.conf";
constexpr const char* kSysVersion = "etc.defaults/VERSION";

// The decimal value of the leading digits of text (no digits: 0), saturated
// at LLONG_MAX.
long long LeadingDecimal(const char* text) {
  long long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value > (LLONG_MAX - digit) / 10) return LLONG_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The same saturated at INT_MAX, for the 32-bit fields.
int LeadingDecimalInt(const char* text) {
  long long v = LeadingDecimal(text);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// major * 100 + (minor % 100), saturated.
int VersionNumber(int major, int minor) {
  long long v = static_cast<long long>(major) * 100 + (minor % 100);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Copies src into a field of cap bytes, cutting it.
void CopyField(char* dst, std::size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src);
}

// "<base>/<name>", or empty when it does not fit in cap bytes (the reads of
// such a path then fail instead of reading a cut, different path).
std::string JoinPath(const char* base, const char* name, std::size_t cap) {
  std::string path = std::string(base) + "/" + name;
  if (path.size() + 1 > cap) return std::string();
  return path;
}

// VLIBCFileGetKeyValue into buf; an empty path (too long) is a failed read.
int ReadKey(const std::string& path, const char* key, char* buf, int cap) {
  if (path.empty()) return -1;
  return VLIBCFileGetKeyValue(path.c_str(), key, buf, cap, 0);
}

}  // namespace

int UPDTSysInfoGet(const char* root, UPDT_SYS_INFO* rec, int* err) {
  if (root == nullptr || rec == nullptr || err == nullptr) {
    ZLOG_ERR("bad parameters");
    return -1;
  }
  const std::string conf = JoinPath(root, kSysInfoConf, kSysPathCap);
  const std::string version = JoinPath(root, kSysVersion, kSysPathCap);
  const char* confShown = conf.empty() ? root : conf.c_str();
  const char* versionShown = version.empty() ? root : version.c_str();

  char unique[kUniqueCap] = {};
  char osName[kOsNameCap] = {};
  char major[kMajorCap] = {};
  char minor[kMinorCap] = {};
  char buildPhase[kBuildPhaseCap] = {};
  char productVersion[kProductVersionCap] = {};
  char buildNumber[kBuildNumberCap] = {};

  if (ReadKey(conf, "unique", unique, sizeof(unique)) < 1) {
    ZLOG_ERR("fail to read company in %s", confShown);
    *err = UPDT_ERR_SYS_UNIQUE;
    return -1;
  }
  if (ReadKey(conf, "os_name", osName, sizeof(osName)) < 1) {
    CopyField(osName, sizeof(osName), "KVX");
  }
  if (ReadKey(version, "majorversion", major, sizeof(major)) < 1) {
    ZLOG_ERR("fail to read major version in %s", versionShown);
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  if (ReadKey(version, "minorversion", minor, sizeof(minor)) < 1) {
    ZLOG_ERR("fail to read minor version in %s", versionShown);
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  if (ReadKey(version, "buildphase", buildPhase, sizeof(buildPhase)) < 1) {
    ZLOG_ERR("fail to read buildphase in %s", versionShown);
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  if (ReadKey(version, "productversion", productVersion, sizeof(productVersion)) < 0) {
    ZLOG_ERR("fail to read porduct version in %s", versionShown);
    productVersion[0] = '\0';
  }
  if (ReadKey(version, "buildnumber", buildNumber, sizeof(buildNumber)) < 1) {
    ZLOG_ERR("fail to read buildnumber in %s", versionShown);
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  rec->nMajor = LeadingDecimalInt(major);
  rec->nMinor = LeadingDecimalInt(minor);
  rec->nVersion = VersionNumber(rec->nMajor, rec->nMinor);
  rec->nBuildNumber = LeadingDecimalInt(buildNumber);
  rec->nBuildPhase = LeadingDecimalInt(buildPhase);
  CopyField(rec->szProductVersion, sizeof(rec->szProductVersion), productVersion);
  CopyField(rec->szUnique, sizeof(rec->szUnique), unique);
  CopyField(rec->szOsName, sizeof(rec->szOsName), osName);

  if (rec->nBuildNumber == 0 || rec->nVersion <= 99) {
    ZLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, buildNumber, major,
             minor);
    *err = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  return 0;
}

int UPDTPatchInfoGet(const char* dir, UPDT_PATCH_INFO* rec, int* err) {
  if (dir == nullptr || rec == nullptr || err == nullptr) {
    ZLOG_ERR("bad parameters");
    return -1;
  }
  const std::string path = JoinPath(dir, UPDT_PATCH_VERSION_FILE, kPatchPathCap);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IRUSR) == 0 || st.st_size <= 0) {
    ZLOG_ERR("the file [%s]", path.empty() ? dir : path.c_str());
    *err = UPDT_ERR_PATCH_VERSION;
    return -1;
  }

  char unique[kUniqueCap] = {};
  char major[kMajorCap] = {};
  char minor[kMinorCap] = {};
  char buildPhase[kBuildPhaseCap] = {};
  char productVersion[kProductVersionCap] = {};
  char buildNumber[kBuildNumberCap] = {};
  char extractSize[kSizeCap] = {};
  char packageSize[kSizeCap] = {};
  char indexdbSize[kSizeCap] = {};
  char hdpackSize[kSizeCap] = {};

  if (ReadKey(path, "unique", unique, sizeof(unique)) < 1) {
    *err = UPDT_ERR_PATCH_UNIQUE;
    return -1;
  }

  // The required keys after "unique", in reading order.
  struct Required {
    const char* key;
    char* buf;
    int cap;
    const char* failMsg;
  };
  const Required head[] = {
      {"majorversion", major, kMajorCap, "Fail to read new major version"},
      {"minorversion", minor, kMinorCap, "Fail to read new minor version"},
      {"buildphase", buildPhase, kBuildPhaseCap, "Fail to read new build phase"},
  };
  for (const Required& r : head) {
    if (ReadKey(path, r.key, r.buf, r.cap) < 1) {
      ZLOG_ERR("%s", r.failMsg);
      *err = UPDT_ERR_PATCH_VERSION;
      return -1;
    }
  }
  if (ReadKey(path, "productversion", productVersion, sizeof(productVersion)) < 0) {
    ZLOG_ERR("Fail to read new product version");
    productVersion[0] = '\0';
  }
  const Required tail[] = {
      {"buildnumber", buildNumber, kBuildNumberCap, "Fail to read new build number"},
      {"extractsize", extractSize, kSizeCap, "Fail to get patch size"},
      {"packageextractsize", packageSize, kSizeCap, "Fail to get package size"},
      {"indexdbextractsize", indexdbSize, kSizeCap, "Fail to get indexdb size"},
      {"zetohdpackimgextractsize", hdpackSize, kSizeCap, "Fail to get zetohdpack size"},
  };
  for (const Required& r : tail) {
    if (ReadKey(path, r.key, r.buf, r.cap) < 1) {
      ZLOG_ERR("%s", r.failMsg);
      *err = UPDT_ERR_PATCH_VERSION;
      return -1;
    }
  }

  CopyField(rec->szUnique, sizeof(rec->szUnique), unique);
  CopyField(rec->szProductVersion, sizeof(rec->szProductVersion), productVersion);
  rec->nMajor = LeadingDecimalInt(major);
  rec->nMinor = LeadingDecimalInt(minor);
  rec->nBuildPhase = LeadingDecimalInt(buildPhase);
  rec->nBuildNumber = LeadingDecimalInt(buildNumber);
  rec->nVersion = VersionNumber(rec->nMajor, rec->nMinor);
  rec->llExtractSize = LeadingDecimal(extractSize);
  rec->llPackageExtractSize = LeadingDecimal(packageSize);
  rec->llIndexdbExtractSize = LeadingDecimal(indexdbSize);
  rec->llHdpackImgExtractSize = LeadingDecimal(hdpackSize);

  if (rec->nBuildNumber == 0 || rec->nVersion <= 99) {
    ZLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path.c_str(), buildNumber,
             major, minor);
    *err = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  return 0;
}
