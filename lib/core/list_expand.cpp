// Doubling of a string list block; the strings are repacked in index order.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

// Returns a block twice the size holding the same items, and frees the old one. Any pointer into
// the old block, such as a string from VLIBCListGet, becomes invalid. On failure the old list is
// untouched and still belongs to the caller.
VLIBCStrList* VLIBCListExpand(VLIBCStrList* list) {
  if (list == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // Keeps the doubled size within int.
  if (list->nSize > INT_MAX / 2) {  // sizes are 32-bit
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  const int size = list->nSize * 2;
  auto* bigger = static_cast<VLIBCStrList*>(malloc(static_cast<size_t>(size)));
  if (bigger == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  char* end = reinterpret_cast<char*>(bigger) + size;
  bigger->nSize = size;
  bigger->nItem = list->nItem;
  bigger->nFree = size - static_cast<int>(sizeof(VLIBCStrList));
  bigger->nMode = list->nMode;
  bigger->pTop = end;
  bigger->pEmpty = end - 1;
  *bigger->pEmpty = '\0';

  char* const* from = VLIBCListItems(list);
  char** to = VLIBCListItems(bigger);
  for (int i = 0; i < list->nItem; ++i) {
    // Placeholders are pointed at the new block's own empty string and cost only their slot.
    if (from[i] == list->pEmpty) {
      to[i] = bigger->pEmpty;
      bigger->nFree -= static_cast<int>(sizeof(char*));
      continue;
    }
    // Only strings of current items are copied, so bytes left behind by removed items are
    // reclaimed here. With 8-byte pointers, "ab" costs 8+3=11 bytes.
    const int n = static_cast<int>(strlen(from[i])) + 1;
    bigger->pTop -= n;
    memcpy(bigger->pTop, from[i], static_cast<size_t>(n));
    to[i] = bigger->pTop;
    bigger->nFree -= static_cast<int>(sizeof(char*)) + n;
  }
  free(list);
  return bigger;
}
