// Insertion into a string list, growing its block by doubling.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

namespace {
// Bytes of one item pointer slot.
constexpr int64_t kSlot = static_cast<int64_t>(sizeof(char*));

// True for a text inside this list's block, such as a string that VLIBCListGet returned for this
// list.
bool PointsIntoBlock(const VLIBCStrList* list, const char* text) {
  auto p = reinterpret_cast<uintptr_t>(text);
  auto b = reinterpret_cast<uintptr_t>(list);
  return p >= b && p < b + static_cast<uintptr_t>(list->nSize);
}
}  // namespace

// Stores a copy of text at index and shifts later items up. An index past the end fills the gap
// with placeholders. *plist may be replaced by a larger block, so callers must reload it after the
// call.
int VLIBCListInsert(VLIBCStrList** plist, int index, const char* text) {
  if (plist == nullptr || *plist == nullptr || text == nullptr || index < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  VLIBCStrList* list = *plist;
  const size_t len = strlen(text);
  // With 8-byte pointers, 2 items, and "ab" inserted at index 4: 3+8+8*2=27 bytes, for the string,
  // its slot and two gap slots.
  int64_t needed = static_cast<int64_t>(len) + 1 + kSlot;
  if (index >= list->nItem) needed += kSlot * (static_cast<int64_t>(index) - list->nItem);
  // This also keeps the later narrowing of needed to int exact.
  if (needed > INT_MAX / 2) {  // more than any block can hold
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  const int n = static_cast<int>(len) + 1;

  // A text borrowed from this very list would be released by the expansion.
  std::string own;
  // The copy is taken before any expansion, because expansion frees the block the text lies in. It
  // is skipped when the text already fits.
  if (list->nFree < needed && PointsIntoBlock(list, text)) {
    own.assign(text, len);
    text = own.c_str();
  }
  // A long text can need several doublings. *plist is updated after each one, so after a failed
  // later doubling it still names the latest live block.
  while (list->nFree < needed) {
    VLIBCStrList* bigger = VLIBCListExpand(list);
    if (bigger == nullptr) {
      VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    list = bigger;
    *plist = list;
  }

  // Strings are stacked downward from pTop.
  list->pTop -= n;
  memcpy(list->pTop, text, static_cast<size_t>(n));

  char** items = VLIBCListItems(list);
  if (index < list->nItem) {
    memmove(items + index + 1, items + index, sizeof(char*) * static_cast<size_t>(list->nItem - index));
    ++list->nItem;
  } else {
    // Gap slots all share the block's empty placeholder.
    for (int i = list->nItem; i < index; ++i) items[i] = list->pEmpty;
    list->nItem = index + 1;
  }
  items[index] = list->pTop;
  // Subtracts the string bytes, the new slot and any gap slots.
  list->nFree -= static_cast<int>(needed);
  return index;
}

// Inserting at nItem places the text after the last item. *plist is checked here before it is
// read.
int VLIBCListAppend(VLIBCStrList** plist, const char* text) {
  if (plist == nullptr || *plist == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return VLIBCListInsert(plist, (*plist)->nItem, text);
}
