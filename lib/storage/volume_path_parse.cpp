// Volume paths: the volume a path names, and the root of the volume a path
// lies on.
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_volume.h"

namespace {

// One recognised start of a volume path and the kind it yields.
struct Prefix {
  const char* text;
  int kind;
  bool digitsOnly;  // the rest up to "/" or the end must be digits
};

// Longer prefixes of the "/volume" family come first.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", ZETO_VOL_PATH_EUNIT, true},
    {"/volumeUSB", ZETO_VOL_PATH_USB, false},
    {"/volumeSATA", ZETO_VOL_PATH_ESATA, false},
    {"/volumeGluster", ZETO_VOL_PATH_GLUSTER, false},
    {"/volume", ZETO_VOL_PATH_INTERNAL, true},
};

// True when s begins with prefix; an empty prefix matches anything.
bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Decimal value of the leading digits (0 without any), saturated at INT_MAX.
int LeadingNumber(const char* p) {
  // long long holds v * 10 + 9 for any v up to INT_MAX, so the test after each digit never
  // overflows. "12/share" gives 12, "" gives 0, and "99999999999999" stops at INT_MAX after the
  // tenth digit.
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

}  // namespace

// Returns 1 with number and kind set, 0 for an unsupported path (info untouched), or -1 for a null
// argument. The first matching prefix wins, so "/volume" is tried last because it starts every
// other one. Digit-only kinds reject anything but digits before the first slash: "/volume1a/x",
// "/volume1.snap_3" and "/volumes" give 0. Other kinds accept any rest, e.g. "/volumeUSBx" is USB
// number 0.
int ZETOVolumePathParse(const char* path, VOL_PATH_INFO* info) {
  if (path == nullptr || info == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (const Prefix& prefix : kPrefixes) {
    if (!StartsWith(path, prefix.text)) continue;
    const char* rest = path + std::strlen(prefix.text);
    if (prefix.digitsOnly) {
      for (const char* p = rest; *p != '\0' && *p != '/'; ++p) {
        if (*p < '0' || *p > '9') {
          ZLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
          return 0;
        }
      }
    }
    // With no digits the number is 0, so "/volume" and "/volumeX" parse as volume 0.
    info->nNumber = LeadingNumber(rest);
    info->nKind = prefix.kind;
    return 1;
  }
  ZLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
  return 0;
}

// Tries the patterns in order and writes the first match's root and kind, returning 0, or -1 if
// none fits. sscanf counts only completed conversions, so literals after the last one are not
// checked: "/volume1" with no slash still matches "/volume%d/%*s".
int ZETOVolumePathRootParse(const char* path, VOL_PATH_ROOT* root) {
  if (path == nullptr || root == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char* out = root->szRoot;
  const std::size_t cap = sizeof(root->szRoot);
  int a = 0;
  int b = 0;
  int c = 0;
  char component[4096] = {};

  // Must come before the plain pattern: on "/volume1.snap_3/a" that one also returns 1 (it stops
  // at '.') and would give "/volume1".
  if (std::sscanf(path, "/volume%d.snap_%d/%*s", &a, &b) == 2) {
    std::snprintf(out, cap, "%s%d.snap_%d", "/volume", a, b);
    root->nKind = ZETO_VOL_PATH_INTERNAL;
    return 0;
  }
  if (std::sscanf(path, "/volume%d/%*s", &a) == 1) {
    std::snprintf(out, cap, "%s%d", "/volume", a);
    root->nKind = ZETO_VOL_PATH_INTERNAL;
    return 0;
  }
  if (std::sscanf(path, "/volumeGluster%d/%*s", &a) == 1) {
    std::snprintf(out, cap, "%s%d", "/volumeGluster", a);
    root->nKind = ZETO_VOL_PATH_GLUSTER;
    return 0;
  }
  if (std::sscanf(path, "/volumeX%d/%*s", &a) == 1) {
    std::snprintf(out, cap, "%s%d", "/volumeX", a);
    root->nKind = ZETO_VOL_PATH_EUNIT;
    return 0;
  }
  // "/volumeUSB1/usbshare1-2/dir/f" gives "/volumeUSB1/usbshare1-2". "/volumeUSB1/usbshare2"
  // returns 2 (no '-'), so it falls to the next pattern.
  if (std::sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) == 3) {
    std::snprintf(out, cap, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
    root->nKind = ZETO_VOL_PATH_USB;
    return 0;
  }
  // The width 4095 keeps the component within its 4096-byte buffer; a count of 2 means the whole
  // second component was read, and it is kept when it starts with "usbshare", so
  // "/volumeUSB1/other/x" fails. The root is then cut to szRoot by snprintf.
  if (std::sscanf(path, "/volumeUSB%d/%4095[^/]*/%*s", &a, component) == 2 &&
      StartsWith(component, "usbshare")) {
    std::snprintf(out, cap, "%s%d/%s", "/volumeUSB", a, component);
    root->nKind = ZETO_VOL_PATH_USB;
    return 0;
  }
  if (std::sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) == 3) {
    std::snprintf(out, cap, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
    root->nKind = ZETO_VOL_PATH_ESATA;
    return 0;
  }
  component[0] = '\0';
  if (std::sscanf(path, "/volumeSATA%d/%4095[^/]*/%*s", &a, component) == 2 &&
      std::strcmp(component, "satashare") == 0) {
    std::snprintf(out, cap, "%s%d/%s", "/volumeSATA", a, "satashare");
    root->nKind = ZETO_VOL_PATH_ESATA;
    return 0;
  }
  if (std::sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) == 2 &&
      StartsWith(path, "/volumeSATA/satashare")) {
    // Root without a volume number, e.g. "/volumeSATA/satashare1-1".
    std::snprintf(out, cap, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
    root->nKind = ZETO_VOL_PATH_ESATA;
    return 0;
  }
  // Any other path under "/volumeSATA/satashare", such as the bare root itself, gets the bare
  // root.
  if (StartsWith(path, "/volumeSATA/satashare")) {
    std::snprintf(out, cap, "%s/%s", "/volumeSATA", "satashare");
    root->nKind = ZETO_VOL_PATH_ESATA;
    return 0;
  }
  return -1;
}
