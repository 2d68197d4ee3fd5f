// Device path of the system root partition.
#include "boot/disk/disk_sys_device_path_get.h"

#include <syslog.h>

#include <cstdio>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"

int VLIBCDiskSysDevicePathGet(char* szDevPath, int cbDevPath) {
  if (szDevPath == nullptr || cbDevPath <= 0) {
    ZLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // RAID models answer the array device, others the first partition of the first disk. snprintf
  // cuts to cbDevPath, so a 5-byte buffer receives "/dev" and the terminator.
  if (VLIBCSupportRaid() == 1) {
    snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
  } else {
    snprintf(szDevPath, cbDevPath, "%s/%s%s", "/dev", "sd", "a1");
  }
  return 0;
}
