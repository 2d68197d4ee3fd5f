// The resource owners: descriptors, streams, pipe streams and the working
// directory kept.
#include "lib/core/scoped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/core/vlibc_proc.h"

void VLIBCUniqueFd::Reset(int fd) {
  // Resetting to the held descriptor itself must not close it.
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  // Any negative value is kept as -1, the empty mark.
  fd_ = fd < 0 ? -1 : fd;
}

int VLIBCUniqueFd::Close() {
  const int rc = fd_ >= 0 ? close(fd_) : 0;
  fd_ = -1;
  return rc;
}

VLIBCUniqueFd VLIBCOpenFd(const char* path, int flags, mode_t mode) {
  // A failed open gives an owner that is not ok().
  return VLIBCUniqueFd(open(path, flags | O_CLOEXEC, mode));
}

VLIBCUniqueFile& VLIBCUniqueFile::operator=(VLIBCUniqueFile&& o) noexcept {
  // Without this check a self-move would close the stream it then keeps.
  if (this != &o) {
    Close();
    fp_ = o.fp_;
    o.fp_ = nullptr;
  }
  return *this;
}

int VLIBCUniqueFile::Close() {
  const int rc = fp_ != nullptr ? fclose(fp_) : 0;
  fp_ = nullptr;
  return rc;
}

VLIBCUniqueFile VLIBCOpenFile(const char* path, const char* mode) {
  std::string m = mode;
  // The 'e' flag is added only when absent, so "re" stays "re".
  if (m.find('e') == std::string::npos) m += 'e';
  return VLIBCUniqueFile(fopen(path, m.c_str()));
}

int VLIBCPipeStream::Close() {
  const int st = fp_ != nullptr ? VLIBCProcPclose(fp_) : 0;
  fp_ = nullptr;
  return st;
}

bool VLIBCCwdKeeper::Record() {
  VLIBCUniqueFd fd = VLIBCOpenFd(".", O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return false;
  char buf[PATH_MAX];
  // An unreadable path is stored as ""; ChangeBack goes by the descriptor, not the path.
  path_ = getcwd(buf, sizeof buf) != nullptr ? buf : "";
  fd_ = std::move(fd);
  return true;
}

bool VLIBCCwdKeeper::ChangeBack() {
  if (!fd_.ok()) {
    errno = EBADF;
    return false;
  }
  const bool ok = fchdir(fd_.get()) == 0;
  // errno is saved across Reset, whose close could overwrite fchdir's error.
  const int e = errno;
  fd_.Reset();
  errno = e;
  return ok;
}

void VLIBCCwdKeeper::Forget() { fd_.Reset(); }
