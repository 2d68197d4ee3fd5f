// Joining the items of a string list into a caller's buffer.
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"

// Returns the joined length without the terminator. Because the buffer is zeroed first, the text
// is terminated even after a failure, holding the items joined so far.
int VLIBCListDumpToStr(const VLIBCStrList* list, const char* sep, char* buffer, int size) {
  if (list == nullptr || sep == nullptr || buffer == nullptr || size <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    ZLOG_ERR("Parameter error");
    return -1;
  }
  memset(buffer, 0, static_cast<size_t>(size));
  const size_t sepLen = strlen(sep);
  char* const* items = VLIBCListItems(list);
  long long total = 0;
  char* out = buffer;
  for (int i = 0; i < list->nItem; ++i) {
    const size_t itemLen = strlen(items[i]);
    // For items "ab" and "c" with sep ", ", total goes 2, then 2+2+1=5. With size 5 this fails,
    // because the terminator needs a sixth byte. Placeholder items are empty strings and add only
    // the separator.
    total += static_cast<long long>(itemLen) + (i > 0 ? static_cast<long long>(sepLen) : 0);
    if (total >= size) {
      VLIBC_SET_ERR(VLIBC_ERR_OUT_BUFFER_SMALL);
      return -1;
    }
    if (i > 0 && sepLen > 0) {
      memcpy(out, sep, sepLen);
      out += sepLen;
    }
    memcpy(out, items[i], itemLen);
    out += itemLen;
  }
  return static_cast<int>(total);
}
