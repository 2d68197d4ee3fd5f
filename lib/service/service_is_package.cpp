// Whether a service is an installed package rather than a built-in service.
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_service.h"
#include "lib/service/zeto_servicecfg.h"

int ZETOServiceIsPackage(const char* szService) {
  if (szService == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szService", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char szValue[32] = {};
  if (ZETOServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) != 1) return 0;
  return std::strcmp(szValue, "yes") == 0 ? 1 : 0;
}
