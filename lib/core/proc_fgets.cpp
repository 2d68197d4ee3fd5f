// fgets that retries when interrupted.
#include <cerrno>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

char* VLIBCProcFgets(char* buffer, int size, FILE* stream) {
  if (size < 1 || buffer == nullptr || stream == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // The caller's errno is restored, so end of file and errors must be told apart with feof or
  // ferror.
  const int saved = errno;
  char* ret = nullptr;
  // At most three tries. A third interruption still returns null.
  for (int attempt = 0; attempt < 3; ++attempt) {
    errno = 0;
    ret = fgets(buffer, size, stream);
    if (ret != nullptr || errno != EINTR) break;
  }
  errno = saved;
  return ret;
}
