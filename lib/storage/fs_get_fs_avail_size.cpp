// Space available to users on the file system of a path.
#include <sys/statfs.h>
#include <syslog.h>

#include "lib/storage/zeto_fs.h"

unsigned long long ZETOFSGetFSAvailSize(const char* path) {
  if (path == nullptr) {
    syslog(LOG_ERR, "%s(%d)bad parameter", ZETO_UNIT, __LINE__);
    return 0;
  }
  struct statfs sfs;
  if (statfs(path, &sfs) != 0) return 0;
  return static_cast<unsigned long long>(sfs.f_bavail) * static_cast<unsigned long long>(sfs.f_bsize);
}
