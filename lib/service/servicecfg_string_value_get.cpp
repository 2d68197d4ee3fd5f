// Reading one top-level string of a service's merged document.
#include <cstdio>

#include "lib/core/vlibc_error.h"
#include "lib/service/zeto_servicecfg.h"

// Fetches a fresh merged root on each call and releases it before returning, so every branch must
// reach json_object_put.
int ZETOServiceCfgStringValueGet(const char* szServ, const char* szKey, char* szBuf, int cbBuf) {
  if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf < 1) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  json_object* pRoot = ZETOServiceCfgRootObjectGet(szServ);
  if (pRoot == nullptr) return -1;
  int rc = 0;
  json_object* pVal = nullptr;
  // An absent key answers 0 and leaves szBuf untouched. A present key that is not a string answers
  // -1.
  if (!json_object_object_get_ex(pRoot, szKey, &pVal)) {
    rc = 0;
  } else if (!json_object_is_type(pVal, json_type_string)) {
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
    rc = -1;
  } else {
    // snprintf cuts the copy to cbBuf - 1 bytes and always terminates it: with cbBuf 4, "abcdef"
    // becomes "abc".
    std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(pVal));
    rc = 1;
  }
  json_object_put(pRoot);
  return rc;
}
