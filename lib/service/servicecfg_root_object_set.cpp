// Writing a configuration file of a service: pretty-printed JSON, replaced
// atomically, mode 0644.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_servicecfg.h"
#include "lib/storage/zeto_fs.h"

namespace {

// The temporary file of one write: removed unless it was renamed away.
class TempFile {
 public:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The descriptor is closed before the unlink. After Renamed the name refers to the target file,
  // so it must not be removed.
  ~TempFile() {
    fd_.Reset();
    if (!renamed_) unlink(name_.c_str());
  }
  bool Create() {
    // mkostemp replaces the trailing XXXXXX of name_ in place, so name() afterwards gives the real
    // temporary path.
    fd_.Reset(mkostemp(name_.data(), O_CLOEXEC));
    return fd_.ok();
  }
  int fd() const { return fd_.get(); }
  const char* name() const { return name_.c_str(); }
  bool Close() { return fd_.Close() == 0; }
  void Renamed() { renamed_ = true; }

 private:
  std::string name_;
  VLIBCUniqueFd fd_;
  // Set only after a successful rename. Until then, every early return deletes the temporary file
  // through the destructor.
  bool renamed_ = false;
};

}  // namespace

int ZETOServiceCfgFileWrite(const char* szPath, json_object* pObj) {
  if (szPath == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szPath", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (pObj == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "NULL != pObj", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }

  std::string dirCopy(szPath);
  // dirname may modify the string it is given, so it works on a copy of the path.
  const char* szDir = dirname(dirCopy.data());
  if (szDir == nullptr) {
    ZLOG_ERR("faild to get dir path [%s]", szPath);
    return -1;
  }
  const std::string dir(szDir);
  // Missing parent directories are created with mode 0755, and one that already exists is not an
  // error.
  if (ZETOFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
    ZLOG_ERR("ZETOFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", dir.c_str(), VLIBC_ERR_ARGS);
    return -1;
  }

  // The temporary file shares the target's directory, so the rename stays within one file system
  // and swaps the file atomically.
  TempFile tmp(std::string(szPath) + ".XXXXXX");
  if (!tmp.Create()) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  // The document is on disk with its final mode before it replaces the old
  // one: readers never see a partial file or one they may not read.
  if (json_object_to_fd(tmp.fd(), pObj, JSON_C_TO_STRING_PRETTY) < 0 || fsync(tmp.fd()) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  // mkostemp creates the file with mode 0600, so the mode is set explicitly, independent of the
  // umask.
  if (fchmod(tmp.fd(), 0644) != 0) {
    ZLOG_ERR("Fail to chmod [%s]. errno=%m", szPath);
    return -1;
  }
  if (!tmp.Close()) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  // Renaming onto a directory fails here, and the destructor then removes the temporary file.
  if (rename(tmp.name(), szPath) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_RENAME);
    return -1;
  }
  tmp.Renamed();
  return 0;
}

// Resolves the path for kind first, so unknown kinds and names with "/" fail before anything is
// written.
int ZETOServiceCfgRootObjectSet(const char* szServ, json_object* pObj, int kind) {
  if (szServ == nullptr || pObj == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char szPath[SERVICECFG_PATH_MAX] = {};
  if (ZETOServiceCfgConfigPathGet(kind, szServ, szPath, sizeof(szPath)) < 0) return -1;
  return ZETOServiceCfgFileWrite(szPath, pObj);
}
