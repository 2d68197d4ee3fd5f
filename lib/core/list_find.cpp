// Searching a string list for a text.
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

int VLIBCListFind(const VLIBCStrList* list, const char* text) {
  if (list == nullptr || text == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  char* const* items = VLIBCListItems(list);
  for (int i = 0; i < list->nItem; ++i) {
    if (items[i] == list->pEmpty) continue;  // placeholders are never found
    if (strcmp(items[i], text) == 0) return i;
  }
  return -1;
}
