// Whether high availability runs on this node, and whether it is the active one.
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"

int VLIBCHaIsRunning() {
  if (VLIBCFileIsRegular("/tmp/.ha.running")) return 1;
  if (VLIBCFileIsRegular("/tmp/.ha.not.running")) return 0;
  if (VLIBCFileCheckKeyValue("/etc.defaults/zetoinfo.conf", "support_ha", "yes", 0) == 1 &&
      VLIBCFileCheckKeyValue("/etc/zetoinfo.conf", "runha", "yes", 0) == 1) {
    return 1;
  }
  VLIBCFileTouch("/tmp/.ha.not.running");
  return 0;
}

int VLIBCHaIsActive() { return VLIBCHaIsRunning() == 1 && VLIBCFileIsRegular("/tmp/ha_role_active") ? 1 : 0; }
