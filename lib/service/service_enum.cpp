// Names of the services that have a valid base configuration file.
#include <cstdio>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/zeto_service.h"
#include "lib/service/zeto_servicecfg.h"

int ZETOServiceEnum(VLIBCStrList** ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  VLIBCListHolder paths(512);
  if (!paths) return -1;
  if (ZETOServiceCfgEnum(paths.ptr()) < 0) return -1;
  for (int i = 0; i < paths.count(); ++i) {
    const char* szPath = paths.at(i);
    if (szPath == nullptr) continue;
    const char* szSlash = std::strrchr(szPath, '/');
    // Service name: the file name without ".cfg", at most 254 characters.
    char szName[255];
    std::snprintf(szName, sizeof(szName), "%s", szSlash != nullptr ? szSlash + 1 : szPath);
    const size_t len = std::strlen(szName);
    szName[len >= 4 ? len - 4 : 0] = '\0';
    if (VLIBCListAppend(ppList, szName) < 0) return -1;
  }
  return 0;
}
