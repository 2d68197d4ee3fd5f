// Enumeration of the valid base configuration files; invalid ones are moved
// into the error directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/core/file_path_join.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

constexpr char kCfgSuffix[] = ".cfg";
constexpr size_t kCfgSuffixLen = sizeof(kCfgSuffix) - 1;
// Full paths of base files and of their places in the error directory: at
// most 254 characters.
constexpr size_t kEnumPathSize = 255;

void MoveToErrorDir(const char* szPath, const char* szName) {
  if (mkdir(SERVICECFG_ERROR_DIR, 0755) != 0) {
    ZLOG_ERR("Failed to mkdir [%s] errno=%d/%m", SERVICECFG_ERROR_DIR, errno);
  }
  const std::string errPath = VLIBCFilePathJoin(SERVICECFG_ERROR_DIR, szName, kEnumPathSize);
  if (errPath.empty()) {
    errno = ENAMETOOLONG;
    ZLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", szPath, SERVICECFG_ERROR_DIR, errno);
    return;
  }
  if (rename(szPath, errPath.c_str()) != 0) {
    ZLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", szPath, errPath.c_str(), errno);
  }
}

}  // namespace

int ZETOServiceCfgEnum(VLIBCStrList** ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  VLIBCListHolder names(1024);
  if (!names) return -1;
  if (VLIBCFileEnumDir(SERVICECFG_BASE_DIR, nullptr, names.ptr(), VLIBC_ENUM_FILE) < 0) return -1;

  for (int i = 0; i < names.count(); ++i) {
    const char* szName = names.at(i);
    if (szName == nullptr) continue;
    const size_t len = std::strlen(szName);
    if (len < kCfgSuffixLen || std::strcmp(szName + len - kCfgSuffixLen, kCfgSuffix) != 0) continue;
    // A name too long for the path buffer cannot be told apart from another
    // file: it is neither listed nor moved.
    const std::string path = VLIBCFilePathJoin(SERVICECFG_BASE_DIR, szName, kEnumPathSize);
    if (path.empty()) continue;
    if (ZETOServiceCfgValidate(path.c_str()) == 0) {
      if (VLIBCListAppend(ppList, path.c_str()) < 0) return -1;
    } else {
      MoveToErrorDir(path.c_str(), szName);
    }
  }
  return 0;
}
