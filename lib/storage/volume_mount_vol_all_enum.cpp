// Records of the volumes of any location mask.
#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_volume.h"

// mask 0 means internal volumes only. Internal and expansion-unit records come from
// ZETOVolumeInfoEnum, sorted by number; USB and eSATA records are appended after them without
// sorting and with flags 0. single applies to each part, so up to two records. External failures
// are only logged, and the list gathered so far, possibly null, is returned.
VOL_INFO* ZETOVolumeAllEnum(int single, int mask, int flags) {
  if (mask == 0) mask = ZETO_VOL_LOC_INTERNAL;
  VOL_INFO* list = nullptr;
  if ((mask & (ZETO_VOL_LOC_INTERNAL | ZETO_VOL_LOC_EUNIT)) != 0) {
    list = ZETOVolumeInfoEnum(single, flags);
  }
  if ((mask & (ZETO_VOL_LOC_USB | ZETO_VOL_LOC_ESATA)) != 0) {
    // The external bits are passed by address as the filter context and live through the table
    // read.
    int external = mask & (ZETO_VOL_LOC_USB | ZETO_VOL_LOC_ESATA);
    const VOL_TAB_FILTER filter = {ZETOVolumeLocationFilter, &external};
    VOL_TAB_ROW* rows = nullptr;
    if (ZETOVolumeTableEnum(&rows, &filter) != 0) {
      ZLOG_ERR("Fail to enum volume table");
      ZLOG_ERR("Fail to enum external volume");
    } else if (ZETOVolumeInfoListBuild(&list, rows, single, 0) != 0) {
      ZLOG_ERR("Fail to get vol info list by vol tab list");
      ZLOG_ERR("Fail to enum external volume");
    }
    ZETOVolumeTableFree(rows);
  }
  return list;
}
