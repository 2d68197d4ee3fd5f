// Whether the model has dual controller heads, remembered in /tmp markers.
#include <unistd.h>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
constexpr const char* kDualHead = "/tmp/.dualhead";
constexpr const char* kNotDualHead = "/tmp/.not.dualhead";
// -1 means not yet determined; once it is 0 or 1, it is returned without touching the file system
// again.
int gDualHead = -1;  // not known yet
}  // namespace

int VLIBCSupportDualHead() {
  if (gDualHead != -1) return gDualHead;
  // A marker left by an earlier call, possibly made by another process, answers without reading
  // the defaults file.
  if (access(kDualHead, F_OK) == 0) return gDualHead = 1;
  if (access(kNotDualHead, F_OK) == 0) return gDualHead = 0;

  const int yes = VLIBCFileCheckKeyValue("/etc.defaults/zetoinfo.conf", "support_dual_head", "yes", 0) == 1;
  const char* marker = yes ? kDualHead : kNotDualHead;
  // A failed touch is only logged, and the answer is still cached for this process.
  if (VLIBCFileTouch(marker) != 0) {
    ZLOG_ERR("Failed to touch '%s'", marker);
  }
  return gDualHead = yes ? 1 : 0;
}
