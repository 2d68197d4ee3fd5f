// Node settings of the GlusterFS cluster service: its configuration keys and
// the role of this machine.
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/storage/zeto_volume.h"

namespace {
// Eight bytes, terminator included, hold the role text.
constexpr int kRoleCap = 8;
constexpr int kGlusterIdCap = 64;
constexpr int kRoleMin = 1;
constexpr int kRoleMax = 15;
constexpr int kRoleStorageNode = 1;
}  // namespace

int ZETOGlusterConfGet(const char* key, char* buffer, int size) {
  if (key == nullptr) {
    ZLOG_ERR("Bad Parameter");
    return -1;
  }
  if (!VLIBCFileIsRegular(ZETO_GLUSTER_CONF_PATH)) return 0;
  // Zeroed so the caller's buffer holds a terminated string even when the key is missing or its
  // value short.
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<std::size_t>(size));
  return VLIBCFileGetKeyValue(ZETO_GLUSTER_CONF_PATH, key, buffer, size, 0);
}

int ZETOGlusterRoleGet() {
  char role[kRoleCap] = {};
  const int got = ZETOGlusterConfGet("role", role, sizeof(role));
  if (got < 1) return got;
  long value = 0;
  // Digits are read only while the value is at most 15, so a long number cannot overflow: "123456"
  // stops at 123 and gives 0, and "7x" gives 7.
  for (const char* p = role; *p >= '0' && *p <= '9' && value <= kRoleMax; ++p) {
    value = value * 10 + (*p - '0');
  }
  return (value >= kRoleMin && value <= kRoleMax) ? static_cast<int>(value) : 0;
}

int ZETOGlusterNodeRoleGet() {
  // A machine that has not joined has no node role, whatever role is configured.
  if (VLIBCFileCheckKeyValue("/etc/zetoinfo.conf", "join_kvx_cms", "yes", 0) != 1) return 0;
  char id[kGlusterIdCap] = {};
  const int got = ZETOGlusterConfGet("gluster_id", id, sizeof(id));
  if (got < 1) return got;
  return ZETOGlusterRoleGet();
}

int ZETOGlusterIsRole(int mask) {
  const int role = ZETOGlusterNodeRoleGet();
  // No role (0) and failure (-1) are passed on unchanged.
  if (role <= 0) return role;
  return (role & mask) != 0 ? 1 : 0;
}

int ZETOGlusterIsStorageNode() { return ZETOGlusterIsRole(kRoleStorageNode); }
