// Records of the internal and expansion-unit volumes, sorted by number.
#include <algorithm>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_volume.h"

namespace {
// Relinks the list in ascending order of volume number (stable).
VOL_INFO* SortByNumber(VOL_INFO* list) {
  // Collects the pointers, sorts them stably and relinks from the back, so equal numbers keep
  // their order: 2a, 1, 2b becomes 1, 2a, 2b. An empty list gives null.
  std::vector<VOL_INFO*> recs;
  for (VOL_INFO* r = list; r != nullptr; r = r->pNext) recs.push_back(r);
  std::stable_sort(recs.begin(), recs.end(),
                   [](const VOL_INFO* a, const VOL_INFO* b) { return a->nNumber < b->nNumber; });
  VOL_INFO* head = nullptr;
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    (*it)->pNext = head;
    head = *it;
  }
  return head;
}
}  // namespace

// Returns null with VLIBC_ERR_VOLTAB or VLIBC_ERR_VOL_LIST on failure; a null result with
// VLIBC_ERR_NONE means there are no such volumes.
VOL_INFO* ZETOVolumeInfoEnum(int single, int flags) {
  int mask = ZETO_VOL_LOC_INTERNAL | ZETO_VOL_LOC_EUNIT;
  const VOL_TAB_FILTER filter = {ZETOVolumeLocationFilter, &mask};
  VOL_TAB_ROW* rows = nullptr;
  if (ZETOVolumeTableEnum(&rows, &filter) != 0) {
    ZLOG_ERR("Fail to enum volume table");
    VLIBC_SET_ERR(VLIBC_ERR_VOLTAB);
    return nullptr;
  }
  VOL_INFO* list = nullptr;
  if (ZETOVolumeInfoListBuild(&list, rows, single, flags) != 0) {
    ZLOG_ERR("Fail to get vol info list by vol tab list");
    VLIBC_SET_ERR(VLIBC_ERR_VOL_LIST);
    ZETOVolumeTableFree(rows);
    return nullptr;
  }
  // Rows can be freed here because each record holds its own copies of the strings.
  ZETOVolumeTableFree(rows);
  list = SortByNumber(list);
  VLIBC_SET_ERR(VLIBC_ERR_NONE);
  return list;
}
