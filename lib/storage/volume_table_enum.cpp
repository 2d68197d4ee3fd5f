// Reader of the volume table published by the storage service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_list.h"
#include "lib/storage/zeto_volume.h"

namespace {

// A valid row has exactly six whitespace-separated columns: device path, mount point, status,
// task, location and container type.
constexpr int kColumns = 6;
constexpr const char* kDelims = " \t\n";

// The line without its line terminator, for the log.
std::string Shown(const char* line) {
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Fills row from the six columns; -1 (0xF100) for a missing column or an
// unknown location word.
int RowFill(const VLIBCStrList* cols, VOL_TAB_ROW* row) {
  // Indexed by column, so the log names the first missing column.
  static const char* const kMissing[kColumns] = {
      "Fail to get dev path from volumetab column",
      "Fail to get mount point from volumetab column",
      "Fail to get status from volumetab column",
      "Fail to get task from volumetab column",
      "Fail to get location from volumetab column",
      "Fail to get container type from volumetab column",
  };
  const char* col[kColumns];
  for (int i = 0; i < kColumns; ++i) {
    col[i] = VLIBCListGet(cols, i);
    if (col[i] == nullptr) {
      ZLOG(LOG_DEBUG, "%s", kMissing[i]);
      VLIBC_SET_ERR(VLIBC_ERR_VOLTAB);
      return -1;
    }
  }
  // Nothing is written to row until every column is present and the location word is known, so a
  // failed fill leaves row as it was.
  int location;
  if (std::strcmp(col[4], "loc-internal") == 0) {
    location = ZETO_VOL_LOC_INTERNAL;
  } else if (std::strcmp(col[4], "loc-eunit") == 0) {
    location = ZETO_VOL_LOC_EUNIT;
  } else if (std::strcmp(col[4], "loc-usb") == 0) {
    location = ZETO_VOL_LOC_USB;
  } else if (std::strcmp(col[4], "loc-esata") == 0) {
    location = ZETO_VOL_LOC_ESATA;
  } else {
    ZLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", col[4]);
    VLIBC_SET_ERR(VLIBC_ERR_VOLTAB);
    return -1;
  }
  // "%s" through snprintf cuts each string to its field and always ends it with a NUL.
  std::snprintf(row->szDevPath, sizeof(row->szDevPath), "%s", col[0]);
  std::snprintf(row->szMountPoint, sizeof(row->szMountPoint), "%s", col[1]);
  // Any status other than "crashed" counts as normal, and any task other than "building" as none;
  // an unknown container word becomes OTHER, while an unknown location fails the row.
  row->nStatus = std::strcmp(col[2], "crashed") == 0 ? ZETO_VOL_STATUS_CRASHED : ZETO_VOL_STATUS_NORMAL;
  row->nTask = std::strcmp(col[3], "building") == 0 ? ZETO_VOL_TASK_BUILDING : ZETO_VOL_TASK_NONE;
  if (std::strcmp(col[5], "cnr-cross") == 0) {
    row->nCnrType = ZETO_VOL_CNR_CROSS;
  } else if (std::strcmp(col[5], "cnr-internal") == 0) {
    row->nCnrType = ZETO_VOL_CNR_INTERNAL;
  } else if (std::strcmp(col[5], "cnr-eunit") == 0) {
    row->nCnrType = ZETO_VOL_CNR_EUNIT;
  } else {
    row->nCnrType = ZETO_VOL_CNR_OTHER;
  }
  row->nLocation = location;
  row->pNext = nullptr;
  return 0;
}

// Splits line into the cleared column list and fills row. 0, or -1 when the
// line is not a valid row (logged at LOG_DEBUG).
int RowParse(const char* line, VLIBCStrList** cols, VOL_TAB_ROW* row) {
  // The same list is reused for every line, so it is emptied first.
  VLIBCListClear(*cols);
  int n = VLIBCStrTok(line, kDelims, cols);
  // Both the returned count and the list size must be 6, so a line with 5 or 7 columns is
  // rejected.
  if (n != kColumns || (*cols)->nItem != kColumns) {
    ZLOG(LOG_DEBUG, "Wrong volume table row format [%s]", Shown(line).c_str());
    return -1;
  }
  if (RowFill(*cols, row) != 0) {
    ZLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", Shown(line).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// Returns 0 with row filled, or -1; row is zeroed first, so it is all zeros after a failed parse.
// An allocation failure of the column list returns -1 without setting an error here.
int ZETOVolumeTableRowParse(const char* line, VOL_TAB_ROW* row) {
  if (line == nullptr || row == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  VLIBCListHolder cols(512);
  if (!cols) return -1;
  std::memset(row, 0, sizeof(*row));
  return RowParse(line, cols.ptr(), row);
}

int ZETOVolumeTableEnumPath(const char* path, VOL_TAB_ROW** ppRows, const VOL_TAB_FILTER* filter) {
  if (ppRows == nullptr || path == nullptr) {
    ZLOG_ERR("Bad parameters");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A missing or non-regular table file means no volumes: 0 with *ppRows unchanged.
  if (!VLIBCFileIsRegular(path)) return 0;

  VLIBCListHolder lines(512);
  VLIBCListHolder cols(512);
  if (!lines || !cols) return -1;
  if (VLIBCFileReadLines(path, lines.ptr()) != 0) {
    ZLOG(LOG_DEBUG, "Fail to open [%s]", path);
    return -1;
  }

  VOL_TAB_ROW* kept = nullptr;  // last kept row first
  const int count = lines.count();
  for (int i = 0; i < count; ++i) {
    const char* line = lines.at(i);
    // Unusable lines (null, unallocatable or malformed) are skipped and the read goes on.
    if (line == nullptr) {
      ZLOG(LOG_DEBUG, "Null volume table row");
      continue;
    }
    auto* row = static_cast<VOL_TAB_ROW*>(std::calloc(1, sizeof(VOL_TAB_ROW)));
    if (row == nullptr) {
      ZLOG_ERR("calloc failed. %m");
      continue;
    }
    if (RowParse(line, cols.ptr(), row) != 0) {
      std::free(row);
      continue;
    }
    // Without a filter every valid row is taken.
    const int verdict = (filter != nullptr && filter->pfnFilter != nullptr)
                            ? filter->pfnFilter(row, filter->pCtx)
                            : ZETO_VOLTAB_TAKE;
    if (verdict == ZETO_VOLTAB_DROP) {
      std::free(row);
      continue;
    }
    // FAIL discards every row kept so far and leaves *ppRows unchanged.
    if (verdict == ZETO_VOLTAB_FAIL) {
      std::free(row);
      ZETOVolumeTableFree(kept);
      return -1;
    }
    if (verdict != ZETO_VOLTAB_TAKE && verdict != ZETO_VOLTAB_TAKE_STOP) {
      // An answer outside the protocol keeps nothing: treat it as a drop.
      std::free(row);
      continue;
    }
    // Pushing on the front leaves kept rows in reverse file order: lines L1, L2, L3 become L3, L2,
    // L1.
    row->pNext = kept;
    kept = row;
    // TAKE_STOP keeps this row and ends the read.
    if (verdict == ZETO_VOLTAB_TAKE_STOP) break;
  }
  // Rows kept are put in front of what the caller passed in.
  if (kept != nullptr) {
    // The tail of the kept rows is linked to the caller's list, so the new rows come first.
    VOL_TAB_ROW* last = kept;
    while (last->pNext != nullptr) last = last->pNext;
    last->pNext = *ppRows;
    *ppRows = kept;
  }
  return 0;
}

int ZETOVolumeTableEnum(VOL_TAB_ROW** ppRows, const VOL_TAB_FILTER* filter) {
  // Reads the table at its default path.
  return ZETOVolumeTableEnumPath(ZETO_VOLTAB_PATH, ppRows, filter);
}

// ctx must point to an int location mask; a row is taken when its location shares a bit with it. A
// null ctx drops every row, and a null row fails the whole enumeration.
int ZETOVolumeLocationFilter(const VOL_TAB_ROW* row, void* ctx) {
  if (row == nullptr) return ZETO_VOLTAB_FAIL;
  if (ctx == nullptr) return ZETO_VOLTAB_DROP;
  const int mask = *static_cast<const int*>(ctx);
  return (row->nLocation & mask) != 0 ? ZETO_VOLTAB_TAKE : ZETO_VOLTAB_DROP;
}

// Frees each row in turn; a null list does nothing.
void ZETOVolumeTableFree(VOL_TAB_ROW* rows) {
  while (rows != nullptr) {
    VOL_TAB_ROW* next = rows->pNext;
    std::free(rows);
    rows = next;
  }
}
