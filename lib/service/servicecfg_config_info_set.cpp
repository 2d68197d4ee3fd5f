// Replacing one typed list in the override or run-time file of a service.
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

// A new array of new strings, one per item in list order; null on failure.
json_object* NewStringArray(const VLIBCStrList* pList) {
  json_object* pArray = json_object_new_array();
  if (pArray == nullptr) return nullptr;
  for (int i = 0; i < pList->nItem; ++i) {
    json_object* pStr = json_object_new_string(VLIBCListItems(pList)[i]);
    if (pStr == nullptr || json_object_array_add(pArray, pStr) != 0) {
      json_object_put(pStr);
      json_object_put(pArray);
      return nullptr;
    }
  }
  return pArray;
}

// Adds pVal under szKey, taking over its reference; false (pVal released)
// when the object refuses it.
bool AddMember(json_object* pObj, const char* szKey, json_object* pVal) {
  if (pVal == nullptr) return false;
  if (json_object_object_add(pObj, szKey, pVal) != 0) {
    json_object_put(pVal);
    return false;
  }
  return true;
}

// Replaces the row's list inside pObj; false when memory runs out.
bool ReplaceList(json_object* pObj, const SERVICECFG_CONFIG_INFO_ROW& row, const VLIBCStrList* pList) {
  json_object* pParent = pObj;
  if (row.parent != nullptr) {
    if (!json_object_object_get_ex(pObj, row.parent, &pParent) ||
        !json_object_is_type(pParent, json_type_object)) {
      json_object_object_del(pObj, row.parent);
      pParent = json_object_new_object();
      if (!AddMember(pObj, row.parent, pParent)) return false;
    }
  }
  json_object_object_del(pParent, row.key);
  if (pList != nullptr && pList->nItem > 0) {
    if (!AddMember(pParent, row.key, NewStringArray(pList))) return false;
  }
  return true;
}

}  // namespace

int ZETOServiceCfgConfigInfoSet(const char* szServ, SERVICECFG_CONFIG_INFO type, VLIBCStrList* pList) {
  if (szServ == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const SERVICECFG_CONFIG_INFO_ROW* row = ServiceCfgConfigInfoRow(type);
  if (row == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  json_object* pObj = ZETOServiceCfgObjectGet(szServ, row->kind);
  if (pObj == nullptr) {
    ZLOG_ERR("Failed to get json object for set service config info");
    return -1;
  }
  int rc = -1;
  if (!json_object_is_type(pObj, json_type_object)) {
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
  } else if (!ReplaceList(pObj, *row, pList)) {
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
  } else {
    rc = ZETOServiceCfgRootObjectSet(szServ, pObj, row->kind);
  }
  json_object_put(pObj);
  return rc;
}
