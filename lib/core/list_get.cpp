// Reading one item of a string list.
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

const char* VLIBCListGet(const VLIBCStrList* list, int index) {
  if (list == nullptr || index < 0 || index >= list->nItem) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return VLIBCListItems(list)[index];
}
