// The volume table reader on arbitrary table contents, without a filter and
// with the location filter; the rows it keeps are well formed, come in front
// of the caller's list, and the location filter keeps a subset.
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/storage/zeto_volume.h"

namespace {

bool KnownLocation(int loc) {
  return loc == ZETO_VOL_LOC_INTERNAL || loc == ZETO_VOL_LOC_EUNIT || loc == ZETO_VOL_LOC_USB ||
         loc == ZETO_VOL_LOC_ESATA;
}

// Rows up to (not including) stop; checks each one.
size_t CheckRows(const VOL_TAB_ROW* rows, const VOL_TAB_ROW* stop, int mask) {
  size_t n = 0;
  for (const VOL_TAB_ROW* r = rows; r != stop; r = r->pNext) {
    ZFUZZ_CHECK(r != nullptr);
    ZFUZZ_CHECK(memchr(r->szDevPath, '\0', sizeof r->szDevPath) != nullptr);
    ZFUZZ_CHECK(memchr(r->szMountPoint, '\0', sizeof r->szMountPoint) != nullptr);
    ZFUZZ_CHECK(r->szDevPath[0] != '\0' && r->szMountPoint[0] != '\0');
    ZFUZZ_CHECK(KnownLocation(r->nLocation) && (r->nLocation & mask) != 0);
    ZFUZZ_CHECK(r->nStatus == ZETO_VOL_STATUS_NORMAL || r->nStatus == ZETO_VOL_STATUS_CRASHED);
    ZFUZZ_CHECK(r->nTask == ZETO_VOL_TASK_NONE || r->nTask == ZETO_VOL_TASK_BUILDING);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zfuzz::ScratchPath("volumetab");
  zfuzz::WriteFile(path, data, size);

  // A row the caller already holds stays behind the rows read.
  auto* own = static_cast<VOL_TAB_ROW*>(calloc(1, sizeof(VOL_TAB_ROW)));
  ZFUZZ_CHECK(own != nullptr);
  VOL_TAB_ROW* all = own;
  ZFUZZ_CHECK(ZETOVolumeTableEnumPath(path.c_str(), &all, nullptr) == 0);
  const size_t nAll = CheckRows(all, own, 0xF);

  const int mask = size > 0 ? (data[0] & 0xF) : ZETO_VOL_LOC_INTERNAL;
  const VOL_TAB_FILTER filter = {ZETOVolumeLocationFilter, const_cast<int*>(&mask)};
  VOL_TAB_ROW* some = nullptr;
  ZFUZZ_CHECK(ZETOVolumeTableEnumPath(path.c_str(), &some, &filter) == 0);
  const size_t nSome = CheckRows(some, nullptr, mask);
  ZFUZZ_CHECK(nSome <= nAll);
  ZETOVolumeTableFree(some);
  ZETOVolumeTableFree(all);
  return 0;
}
