// Files of this program at fixed paths in a directory others can write to
// ("/tmp"): created fresh, and reopened only when they are still the
// program's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

namespace {

constexpr int kAttempts = 3;  // a name planted again between removal and creation

// Takes away whatever stands at path: a file, a link (not its target), a
// FIFO, an empty directory. 0, or -1 with errno.
int RemoveAny(const char* path) {
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  if (errno == EISDIR || errno == EPERM) {
    if (rmdir(path) == 0 || errno == ENOENT) return 0;
  }
  return -1;
}

}  // namespace

int VLIBCFilePrivateCreate(const char* path, int flags, mode_t mode) {
  if (path == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    errno = EINVAL;
    return -1;
  }
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (RemoveAny(path) != 0) break;
    const int fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  const int e = errno;
  VLIBC_SET_ERR(VLIBC_ERR_OPEN);
  errno = e;
  return -1;
}

int VLIBCFilePrivateOpen(const char* path, int flags) {
  if (path == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    errno = EINVAL;
    return -1;
  }
  flags &= ~(O_CREAT | O_EXCL);
  // Non-blocking: a FIFO planted at the path must not hold the open.
  const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !VLIBCFileIsOwnPlain(st)) {
    close(fd);
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    errno = EPERM;
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool VLIBCFileIsOwnPlain(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}
