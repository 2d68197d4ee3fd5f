// Whether the system partition is a RAID array (read once).
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
int gRead = 0;
int gValue = 0;
}  // namespace

int VLIBCSupportRaid() {
  if (!gRead) {
    gValue = VLIBCDefaultConfIsYes("supportraid") ? 1 : 0;
    gRead = 1;
  }
  return gValue;
}
