// Removal of one item of a string list.
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

// The returned string stays in the block and is readable until the list is cleared, expanded or
// freed.
const char* VLIBCListRemove(VLIBCStrList* list, int index) {
  if (list == nullptr || index < 0 || list->nItem <= 0 || index >= list->nItem) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  char** items = VLIBCListItems(list);
  const char* removed = items[index];
  memmove(items + index, items + index + 1, sizeof(char*) * static_cast<size_t>(list->nItem - index - 1));
  --list->nItem;
  // Only the slot is given back. The string's bytes stay used until an expansion repacks the
  // block.
  list->nFree += static_cast<int>(sizeof(char*));
  return removed;
}
