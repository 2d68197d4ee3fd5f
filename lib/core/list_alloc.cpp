// Creation, release and clearing of a string list block.
#include <cstdlib>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

namespace {
// Smaller requests are raised to this size, so every block holds the header plus room for items.
constexpr int kMinListSize = 512;
constexpr int kHeaderSize = static_cast<int>(sizeof(VLIBCStrList));
}  // namespace

VLIBCStrList* VLIBCListAlloc(int size) {
  if (size < kMinListSize) size = kMinListSize;
  auto* list = static_cast<VLIBCStrList*>(malloc(static_cast<size_t>(size)));
  if (list == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  char* end = reinterpret_cast<char*>(list) + size;
  list->nSize = size;
  list->nItem = 0;
  // Everything after the header starts out free. Each item later costs a pointer slot plus its
  // string bytes.
  list->nFree = size - kHeaderSize;
  list->nMode = 0;
  list->pTop = end;
  // pTop starts at the very end, so the first string copied in puts its terminator on this byte,
  // and pEmpty still reads as an empty string.
  list->pEmpty = end - 1;
  *list->pEmpty = '\0';
  return list;
}

void VLIBCListFree(VLIBCStrList* list) { free(list); }

void VLIBCListClear(VLIBCStrList* list) {
  if (list == nullptr) return;
  list->nItem = 0;
  // Strings are dropped by moving pTop back to the block's end. The block keeps its size and its
  // nMode.
  list->pTop = reinterpret_cast<char*>(list) + list->nSize;
  list->nFree = list->nSize - kHeaderSize;
  *list->pEmpty = '\0';
}
