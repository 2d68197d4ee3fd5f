// Whether a service is enabled: started or paused.
#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_service.h"
#include "lib/service/zeto_servicecfg.h"

// Answers only 1 or 0. A service whose run key cannot be read, such as one that does not exist,
// counts as not enabled.
int ZETOServiceIsEnabled(const char* szService) {
  if (szService == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szService", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  int state = 0;
  if (ZETOServiceCfgRunKeyGet(szService, &state) < 0) return 0;
  // Started and paused both count as enabled; every other state gives 0.
  return state == SERVICECFG_RUN_STARTED || state == SERVICECFG_RUN_PAUSED ? 1 : 0;
}
