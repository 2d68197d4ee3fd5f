// VLIBCStrList: the ordered string list of the platform library.
//
// The whole list lives in one heap block: a 32-byte header, the item pointers
// growing upward after it, and the string bytes stored downward from the end
// of the block. The last byte of the block is a NUL that doubles as the shared
// empty string of placeholder items. Growing the list replaces the block, so
// every function that can grow it takes the address of the caller's handle.
#pragma once

struct VLIBCStrList {
  int nSize;     // bytes of the whole block (at least 512)
  int nItem;     // number of items
  int nFree;     // bytes free between the item array and the string area
  int nMode;     // ordering mode, always 0 (unsorted)
  char* pTop;    // lowest byte used by the string area
  char* pEmpty;  // last byte of the block: the shared empty string
  // char* items[nItem] follow the header.
};
static_assert(sizeof(VLIBCStrList) == 32, "the list header is 32 bytes");

// The item array right after the header.
inline char** VLIBCListItems(VLIBCStrList* list) noexcept { return reinterpret_cast<char**>(list + 1); }
inline char* const* VLIBCListItems(const VLIBCStrList* list) noexcept {
  return reinterpret_cast<char* const*>(list + 1);
}

// A new empty list of size bytes (raised to 512); null when out of memory.
VLIBCStrList* VLIBCListAlloc(int size);
// Releases the block; null is accepted.
void VLIBCListFree(VLIBCStrList* list);
// Drops every item; size and mode stay. Null is ignored.
void VLIBCListClear(VLIBCStrList* list);

// Item at index, or null (0x0D00) for a null list or an index out of range.
const char* VLIBCListGet(const VLIBCStrList* list, int index);
// First index whose item equals text (placeholders skipped), or -1.
int VLIBCListFind(const VLIBCStrList* list, const char* text);

// Stores a copy of text at index (shifting later items up, or padding with
// empty placeholders when index is beyond the end). Answers the index or -1;
// *plist may be replaced by a bigger block.
int VLIBCListInsert(VLIBCStrList** plist, int index, const char* text);
// VLIBCListInsert at the end.
int VLIBCListAppend(VLIBCStrList** plist, const char* text);
// Removes the item at index and answers it (it still points into the block,
// valid until the next call that changes the list), or null.
const char* VLIBCListRemove(VLIBCStrList* list, int index);
// A block of twice the size with the items repacked in index order; the old
// block is released. Null (old block untouched) when out of memory.
VLIBCStrList* VLIBCListExpand(VLIBCStrList* list);

// Joins the items with sep into buffer (size bytes, cleared first). Answers
// the length of the joined text, or -1 (0xBF00 when it does not fit).
int VLIBCListDumpToStr(const VLIBCStrList* list, const char* sep, char* buffer, int size);

// Owns one list for the length of a scope.
class VLIBCListHolder {
 public:
  explicit VLIBCListHolder(int size = 512) noexcept : list_(VLIBCListAlloc(size)) {}
  ~VLIBCListHolder() { VLIBCListFree(list_); }
  VLIBCListHolder(const VLIBCListHolder&) = delete;
  VLIBCListHolder& operator=(const VLIBCListHolder&) = delete;

  VLIBCStrList* get() const noexcept { return list_; }
  VLIBCStrList** ptr() noexcept { return &list_; }  // for the growing functions
  explicit operator bool() const noexcept { return list_ != nullptr; }
  int count() const noexcept { return list_ ? list_->nItem : 0; }
  const char* at(int index) const { return VLIBCListGet(list_, index); }
  VLIBCStrList* release() noexcept {
    VLIBCStrList* l = list_;
    list_ = nullptr;
    return l;
  }

 private:
  VLIBCStrList* list_;
};
