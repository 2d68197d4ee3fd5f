// Reading one typed list of a service's merged document.
#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_servicecfg.h"

// Appends the items of one typed array from the merged document to a non-null list.
int ZETOServiceCfgConfigInfoGet(const char* szServ, SERVICECFG_CONFIG_INFO type, VLIBCStrList** ppList) {
  if (szServ == nullptr || ppList == nullptr || *ppList == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The row gives the parent key, if any, and the array key. An unknown type has no row and is
  // refused.
  const SERVICECFG_CONFIG_INFO_ROW* row = ServiceCfgConfigInfoRow(type);
  if (row == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The caller owns the returned reference; every path below releases it.
  json_object* pRoot = ZETOServiceCfgRootObjectGet(szServ);
  if (pRoot == nullptr) return -1;
  int rc = 0;
  json_object* pParent = pRoot;
  if (!json_object_is_type(pRoot, json_type_object)) {
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
    rc = -1;
  } else if (row->parent != nullptr && !json_object_object_get_ex(pRoot, row->parent, &pParent)) {
    pParent = nullptr;  // no parent: nothing to add
  } else if (!json_object_is_type(pParent, json_type_object)) {
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
    rc = -1;
  } else if (ZETOServiceCfgListGetFromArray(pParent, row->key, ppList) < 0) {
    rc = -1;
  }
  json_object_put(pRoot);
  return rc;
}
