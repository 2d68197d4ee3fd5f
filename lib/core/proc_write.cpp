// write that retries when interrupted.
#include <cerrno>
#include <unistd.h>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

// ssize_t VLIBCProcWrite(int fd, const void* data, size_t length) {
ssize_t VLIBCProcWrite(int fd, const void* data, size_t length) {
  if (fd < 0 || data == nullptr || length == 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const int saved = errno;
  ssize_t ret = -1;
  // At most three tries; only a failure with EINTR tries again, and any count or other error stops
  // the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ret = write(fd, data, length);
    if (ret >= 0 || errno != EINTR) break;
  }
  // errno always ends as it was on entry.
  errno = saved;
  return ret;
}
