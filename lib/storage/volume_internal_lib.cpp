// Volume records built from volume table rows, with mount state and space.
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_fs.h"
#include "lib/storage/zeto_volume.h"

namespace {
// Copies src into dst of cap bytes, cut to cap - 1 characters.
void CutCopy(char* dst, std::size_t cap, const char* src) {
  // cap must be at least 1; strnlen stops at cap - 1, so with cap 8 "/volume12" becomes "/volume"
  // plus the NUL.
  const std::size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

// Builds one zeroed record per row, in row order, and appends them after the tail of *ppList.
// single stops after the first record kept. On any failure the records built so far are freed,
// *ppList is unchanged and -1 is returned; no rows, or all rows skipped, still returns 0.
int ZETOVolumeInfoListBuild(VOL_INFO** ppList, const VOL_TAB_ROW* rows, int single, int flags) {
  if (ppList == nullptr) {
    ZLOG_ERR("Bad parameters");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  VOL_INFO* built = nullptr;  // last built record first
  for (const VOL_TAB_ROW* row = rows; row != nullptr; row = row->pNext) {
    auto* rec = static_cast<VOL_INFO*>(std::calloc(1, sizeof(VOL_INFO)));
    if (rec == nullptr) {
      ZLOG_ERR("Fail to allocate. errno=%m");
      VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
      ZETOVolumeInfoListFree(built);
      return -1;
    }
    // Internal and expansion-unit rows used as GlusterFS bricks are skipped unless
    // ZETO_VOL_KEEP_GLUSTER_BRICK is set; a check error (not 1) keeps the row.
    if ((row->nLocation & (ZETO_VOL_LOC_INTERNAL | ZETO_VOL_LOC_EUNIT)) != 0 &&
        (flags & ZETO_VOL_KEEP_GLUSTER_BRICK) == 0 &&
        ZETOVolumeIsUsedByGlusterfs(row->szMountPoint) == 1) {
      std::free(rec);
      continue;
    }
    VOL_PATH_INFO pathInfo = {};
    // Both 0 (unsupported path) and -1 abort the whole build, not just this row.
    if (ZETOVolumePathParse(row->szMountPoint, &pathInfo) < 1) {
      ZLOG_ERR("Failed to parse volume path: %s", row->szMountPoint);
      std::free(rec);
      ZETOVolumeInfoListFree(built);
      return -1;
    }
    FS_INFO* fs = nullptr;
    const int got = ZETOFSInfoGet(row->szMountPoint, &fs);
    // A failed lookup is only logged; the record is then built as unmounted.
    if (got < 0) ZLOG_ERR("Failed to get file system information: %s", row->szMountPoint);
    const bool mounted = got >= 1 && fs != nullptr;

    rec->nNumber = pathInfo.nNumber;
    rec->nKind = pathInfo.nKind;
    rec->nCnrType = row->nCnrType;
    CutCopy(rec->szDevPath, sizeof(rec->szDevPath), row->szDevPath);
    CutCopy(rec->szMountPoint, sizeof(rec->szMountPoint), row->szMountPoint);
    if (mounted) {
      rec->nMounted = 1;
      rec->nFsType = fs->nFsType;
      rec->ullAvailBytes = fs->ullAvailBytes;
      rec->ullTotalBytes = fs->ullTotalBytes;
      // Writable needs a rw file system and a row status other than crashed.
      rec->nWritable = (row->nStatus != ZETO_VOL_STATUS_CRASHED && fs->nAccess == ZETO_FS_ACCESS_RW) ? 1 : 0;
    } else {
      rec->nMounted = 0;
      // The byte counts of an unmounted record stay 0 from calloc.
      rec->nFsType = -1;
      rec->nWritable = 0;
    }
    ZETOFSInfoFree(fs);

    // Records are pushed on the front here and reversed below.
    rec->pNext = built;
    built = rec;
    if (single) break;
  }

  // Back to row order.
  VOL_INFO* ordered = nullptr;
  // Reverses the stack: rows A, B, C were pushed as C, B, A and come out A, B, C.
  while (built != nullptr) {
    VOL_INFO* next = built->pNext;
    built->pNext = ordered;
    ordered = built;
    built = next;
  }
  // Walks to the tail so records passed in stay ahead of the new ones.
  if (ordered != nullptr) {
    if (*ppList == nullptr) {
      *ppList = ordered;
    } else {
      VOL_INFO* last = *ppList;
      while (last->pNext != nullptr) last = last->pNext;
      last->pNext = ordered;
    }
  }
  return 0;
}

// Frees each record in turn; a null list does nothing.
void ZETOVolumeInfoListFree(VOL_INFO* list) {
  while (list != nullptr) {
    VOL_INFO* next = list->pNext;
    std::free(list);
    list = next;
  }
}
