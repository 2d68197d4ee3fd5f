// Hardware revision of the board.
#pragma once

#define ZETO_HW_REVISION_FILE "/proc/sys/kernel/zeto_hw_revision"

// First line of the revision file, white space trimmed, cut to cbBuf bytes
// including the terminator. 0 (an empty text for the first revision) or -1.
int VLIBCHwRevisionGet(char* szBuf, int cbBuf);
