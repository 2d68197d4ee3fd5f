// Creating a marker file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"

int VLIBCFileTouch(const char* path) {
  if (path == nullptr) {
    ZLOG_ERR("Bad parameters");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (VLIBCFileIsRegular(path)) return 0;  // left untouched
  // Non-blocking, so a FIFO without a reader fails instead of hanging; an
  // existing non-regular file is never truncated; a link that leads nowhere
  // is not followed to create a file elsewhere.
  int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    ZLOG_ERR("file exist: %s, errno=%m", path);
    return -1;
  }
  close(fd);
  return 0;
}
