// Hardware version of the model.
#include <cstdio>
#include <cstring>

#include "boot/boot_factory.h"
#include "boot/boot_util.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

int VLIBCHwVersionGet(char* szBuf, int cbBuf) {
  if (szBuf == nullptr || cbBuf <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  VLIBCUniqueFile fp(fopen(ZETO_HW_VERSION_FILE, "re"));
  if (!fp.ok()) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  memset(szBuf, 0, cbBuf);
  if (VLIBCProcFgets(szBuf, cbBuf, fp.get()) == nullptr) return -1;
  // Everything from the first "-j" on is cut, so "2.1-j3" answers "2.1". Unlike the revision
  // reader, an empty file answers -1 here.
  if (char* j = strstr(szBuf, "-j")) *j = '\0';
  return 0;
}
