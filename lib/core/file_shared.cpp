// Files at fixed paths that other programs read ("/tmp/update.progress",
// "/tmp/update.message"): never written through a link, a FIFO or a file of
// another owner. Whatever else stands at the path is replaced, atomically,
// by a file of this program.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

namespace {

// A new file of this program, with the permissions a plain creation would
// give (mode less the umask), renamed over whatever stands at path. The
// descriptor, or -1 with errno.
int Replace(const char* path, mode_t mode) {
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  const mode_t mask = umask(0);
  umask(mask);
  int rc = fchmod(fd, mode & ~mask & 07777);
  if (rc == 0) {
    rc = rename(tmp.c_str(), path);
    if (rc != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
      // An empty directory can go; anything else stays and fails the call.
      if (rmdir(path) == 0) rc = rename(tmp.c_str(), path);
    }
  }
  if (rc != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Whether others can put things into the directory of path (a directory
// writable by others, or not ours): only there is a foreign object at the
// path something planted. Elsewhere it was put there by whoever runs the
// appliance and is used as it is.
bool InSharedDirectory(const char* path) {
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != geteuid();
}

}  // namespace

int VLIBCFileSharedOpen(const char* path, mode_t mode, int* pblReplaced) {
  if (pblReplaced != nullptr) *pblReplaced = 0;
  if (path == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && VLIBCFileIsOwnPlain(st)) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
      }
      if (!InSharedDirectory(path)) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
      }
      close(fd);
    } else if (errno == ENOENT) {
      fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
      if (fd >= 0) return fd;
      if (errno == EEXIST) continue;  // appeared meanwhile: look at it again
      break;
    }
    if (!InSharedDirectory(path)) {
      // Not a place others write to: what stands there is opened as it is
      // (a link followed), without waiting on a FIFO.
      fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) break;
      const int fl = fcntl(fd, F_GETFL);
      if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    // A link, a FIFO, a directory, a file of someone else or with more
    // names than one: not ours to write into.
    fd = Replace(path, mode);
    if (fd >= 0) {
      if (pblReplaced != nullptr) *pblReplaced = 1;
      return fd;
    }
    break;
  }
  const int e = errno;
  VLIBC_SET_ERR(VLIBC_ERR_OPEN);
  errno = e;
  return -1;
}

int VLIBCFileSharedClaim(const char* path, mode_t mode, int* pblReplaced) {
  const int fd = VLIBCFileSharedOpen(path, mode, pblReplaced);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}
