// Collecting the strings of a JSON array into a list.
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/zeto_servicecfg.h"

int ZETOServiceCfgListGetFromArray(json_object* pObj, const char* szKey, VLIBCStrList** ppList) {
  if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  json_object* pArray = nullptr;
  if (!json_object_object_get_ex(pObj, szKey, &pArray) || !json_object_is_type(pArray, json_type_array)) {
    return 0;
  }
  const size_t n = json_object_array_length(pArray);
  for (size_t i = 0; i < n; ++i) {
    json_object* pItem = json_object_array_get_idx(pArray, i);
    if (!json_object_is_type(pItem, json_type_string)) continue;
    const char* szItem = json_object_get_string(pItem);
    if (VLIBCListFind(*ppList, szItem) >= 0) continue;
    // A list missing some of the strings would be a wrong answer.
    if (VLIBCListAppend(ppList, szItem) < 0) return -1;
  }
  return (*ppList)->nItem;
}
