// Whether the model has the second UART to the power-management hardware
// (read once; only the lower-case "yes" counts).
#include <cstring>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
int gRead = 0;
int gValue = 0;
}  // namespace

int VLIBCSupportUart2() {
  if (!gRead) {
    char value[512] = {};
    gValue = VLIBCFileGetKeyValue("/etc.defaults/zetoinfo.conf", "supportuart2", value, sizeof(value), 0) > 0 &&
                     strcmp(value, "yes") == 0
                 ? 1
                 : 0;
    gRead = 1;
  }
  return gValue;
}
