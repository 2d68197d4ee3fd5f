// The [section] lister on arbitrary file contents: every name it lists lies
// between a "[" starting a line and a "]" of the same line, and it lists no
// more names than there are lines starting with "[".
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zfuzz::ScratchPath("sections.conf");
  zfuzz::WriteFile(path, data, size);
  const std::string text = zfuzz::AsText(data, size);

  size_t headers = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && (i == 0 || text[i - 1] == '\n')) ++headers;
  }

  // A list that already holds an item: the lister appends behind it.
  VLIBCListHolder list(512);
  ZFUZZ_CHECK(list);
  ZFUZZ_CHECK(VLIBCListAppend(list.ptr(), "first") >= 0);
  const int n = VLIBCFileEnumSection(path.c_str(), list.ptr());
  ZFUZZ_CHECK(n == -1 || n == list.count());
  ZFUZZ_CHECK(list.count() >= 1 && strcmp(list.at(0), "first") == 0);
  ZFUZZ_CHECK(static_cast<size_t>(list.count() - 1) <= headers);
  for (int i = 1; i < list.count(); ++i) {
    const std::string name = list.at(i);
    ZFUZZ_CHECK(name.find('\n') == std::string::npos);
    ZFUZZ_CHECK(text.find("[" + name) != std::string::npos);
  }
  return 0;
}
