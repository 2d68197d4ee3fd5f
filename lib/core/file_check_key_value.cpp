// Comparing one value of a key-value file with an expected text.
#include <strings.h>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int dflt) {
  if (path == nullptr || key == nullptr || expected == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char value[512] = {};
  // The value buffer is 512 bytes, so a longer value makes the read fail and the check answers 0,
  // not dflt.
  int ret = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  if (ret < 0) {
    ZLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, key, VLIBC_ERR_ARGS);
    return 0;
  }
  // A return of 0 covers both an absent key and an empty value; only then is the caller's default
  // given back.
  if (ret == 0) return dflt;
  return strcasecmp(value, expected) == 0 ? 1 : 0;
}
