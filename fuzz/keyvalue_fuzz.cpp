// The key-value reader and writer on arbitrary file contents: the keys of
// the file's own lines are read (length query, exact buffer, short buffer),
// one of them is set, and the file must then answer the new value for it and
// the old values for every other key and the same [section] names.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_list.h"

namespace {

constexpr size_t kMaxKeys = 8;
constexpr const char kValue[] = "fuzz-value";

bool PlainKeyChar(unsigned char c) { return isalnum(c) || c == '_' || c == '-' || c == '.'; }

// Keys worth asking for: the plain-word text before the first '=' of a line
// (leading blanks and '=' skipped), plus two fixed ones.
std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys = {"key", "a"};
  size_t pos = 0;
  while (pos < text.size() && keys.size() < kMaxKeys) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t i = pos;
    while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == '=')) ++i;
    size_t j = i;
    while (j < end && PlainKeyChar(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      std::string k = text.substr(i, j - i);
      bool seen = false;
      for (const auto& o : keys) seen = seen || o == k;
      if (!seen) keys.push_back(k);
    }
    pos = end + 1;
  }
  return keys;
}

// The value of key as the reader answers it, checking the three ways of
// asking agree. Returns false for "absent".
bool Read(const std::string& path, const std::string& key, std::string* value) {
  const int len = VLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, 0);
  ZFUZZ_CHECK(len >= 0);
  if (len == 0) {
    char one[1] = {'x'};
    ZFUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key.c_str(), one, 1, 0) == 0);
    return false;
  }
  std::vector<char> buf(static_cast<size_t>(len) + 1, '\x7f');
  ZFUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf.data(), len, 0) == len);
  ZFUZZ_CHECK(buf[static_cast<size_t>(len) - 1] == '\0');
  ZFUZZ_CHECK(buf[static_cast<size_t>(len)] == '\x7f');  // nothing written past size
  ZFUZZ_CHECK(strlen(buf.data()) == static_cast<size_t>(len) - 1);
  if (len > 1) {
    std::vector<char> small(static_cast<size_t>(len) - 1);
    ZFUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key.c_str(), small.data(), len - 1, 0) == -1);
  }
  *value = buf.data();
  return true;
}

// The [section] names of the file, joined; "-" when the lister fails.
std::string Sections(const std::string& path) {
  VLIBCListHolder list(512);
  ZFUZZ_CHECK(list);
  if (VLIBCFileEnumSection(path.c_str(), list.ptr()) < 0) return "-";
  std::string joined;
  for (int i = 0; i < list.count(); ++i) joined += std::string(list.at(i)) + '\n';
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zfuzz::ScratchPath("kv.conf");
  zfuzz::WriteFile(path, data, size);
  const std::string text = zfuzz::AsText(data, size);
  const std::vector<std::string> keys = KeysOf(text);

  std::map<std::string, std::pair<bool, std::string>> before;
  for (const auto& k : keys) {
    std::string v;
    const bool found = Read(path, k, &v);
    before[k] = {found, v};
  }

  const std::string sectionsBefore = Sections(path);

  // Set the key chosen by the input's length, then read everything back.
  const std::string& target = keys[size % keys.size()];
  ZFUZZ_CHECK(VLIBCFileSetKeyValue(path.c_str(), target.c_str(), kValue, nullptr) == 1);
  for (const auto& k : keys) {
    std::string v;
    const bool found = Read(path, k, &v);
    if (k == target) {
      ZFUZZ_CHECK(found && v == kValue);
    } else {
      ZFUZZ_CHECK(found == before[k].first);
      ZFUZZ_CHECK(v == before[k].second);
    }
  }
  ZFUZZ_CHECK(Sections(path) == sectionsBefore);
  // Setting it again changes nothing.
  ZFUZZ_CHECK(VLIBCFileSetKeyValue(path.c_str(), target.c_str(), kValue, nullptr) == 1);
  std::string again;
  ZFUZZ_CHECK(Read(path, target, &again) && again == kValue);
  return 0;
}
