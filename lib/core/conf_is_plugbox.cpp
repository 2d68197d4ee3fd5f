// Whether the model is a plugbox model (read once).
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
int gRead = 0;
int gValue = 0;
}  // namespace

int VLIBCIsPlugbox() {
  if (!gRead) {
    gValue = VLIBCDefaultConfIsYes("plugbox") ? 1 : 0;
    gRead = 1;
  }
  return gValue;
}
