// Run state of a service from its "auto_start" and "pause" keys.
#include <strings.h>

#include "lib/core/vlibc_error.h"
#include "lib/service/zeto_servicecfg.h"

namespace {
// Each run key is read into 6 bytes: at most 5 characters are compared.
constexpr int kRunKeySize = 6;
}  // namespace

int ZETOServiceCfgRunKeyGet(const char* szServ, int* pState) {
  if (szServ == nullptr || pState == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char szAutoStart[kRunKeySize] = {};
  if (ZETOServiceCfgStringValueGet(szServ, "auto_start", szAutoStart, sizeof(szAutoStart)) != 1) return -1;
  char szPause[kRunKeySize] = {};
  if (ZETOServiceCfgStringValueGet(szServ, "pause", szPause, sizeof(szPause)) < 0) return -1;

  if (strcasecmp(szAutoStart, "yes") == 0) {
    *pState = strcasecmp(szPause, "yes") == 0 ? SERVICECFG_RUN_PAUSED : SERVICECFG_RUN_STARTED;
  } else if (strcasecmp(szAutoStart, "no") == 0) {
    *pState = SERVICECFG_RUN_STOPPED;
  } else if (strcasecmp(szAutoStart, "pause") == 0) {
    *pState = SERVICECFG_RUN_PAUSED;
  } else {
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
    return -1;
  }
  return 0;
}
