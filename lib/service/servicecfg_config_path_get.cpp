// Paths of the three configuration files of a service.
#include <cstdio>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_servicecfg.h"

int ZETOServiceCfgConfigPathGet(int kind, const char* szServ, char* szPath, int cbPath) {
  if (szServ == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szServ", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (szPath == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szPath", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (cbPath < 1) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "0 < cbPath", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char* format = nullptr;
  switch (kind) {
    case SERVICECFG_KIND_BASE: format = SERVICECFG_BASE_FORMAT; break;
    case SERVICECFG_KIND_OVERRIDE: format = SERVICECFG_OVERRIDE_FORMAT; break;
    case SERVICECFG_KIND_RUNTIME: format = SERVICECFG_RUNTIME_FORMAT; break;
    default: VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS); return -1;
  }
  // A service name is one file name: a "/" would lead out of the directory.
  if (std::strchr(szServ, '/') != nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const int n = std::snprintf(szPath, static_cast<size_t>(cbPath), format, szServ);
  if (n < 0 || n >= cbPath) {
    // A cut path would name another file.
    szPath[0] = '\0';
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return 0;
}
