// Hardware revision of the board.
#include "boot/external/external_hw_revision_get.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "boot/boot_util.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_proc.h"

int VLIBCHwRevisionGet(char* szBuf, int cbBuf) {
  if (szBuf == nullptr || cbBuf <= 0) {
    ZLOG_ERR("parameter error.");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The "e" mode flag opens the stream close-on-exec.
  VLIBCUniqueFile fp(fopen(ZETO_HW_REVISION_FILE, "re"));
  if (!fp.ok()) {
    ZLOG_ERR("can't open %s.", ZETO_HW_REVISION_FILE);
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  // Zeroing first means an empty file still leaves a terminated empty text, which callers take as
  // the first revision. That case answers 0 and sets no error.
  memset(szBuf, 0, cbBuf);
  if (VLIBCProcFgets(szBuf, cbBuf, fp.get()) == nullptr) {
    ZLOG_ERR("file is empty, assuming the first revision.");
    return 0;
  }
  // Trimming in place drops the line end and surrounding blanks; only its failure answers -1 after
  // a successful read.
  if (VLIBCStrTrimSpace(szBuf, nullptr) < 0) {
    ZLOG_ERR("VLIBCStrTrimSpace() failed!");
    return -1;
  }
  return 0;
}
