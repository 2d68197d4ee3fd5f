// The two volume path parsers on arbitrary paths. A parsed path starts with
// the prefix of the kind answered; a root always fits its buffer and starts
// with the "/volume" family name of its kind.
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/storage/zeto_volume.h"

namespace {
const char* PrefixOf(int kind) {
  switch (kind) {
    case ZETO_VOL_PATH_INTERNAL: return "/volume";
    case ZETO_VOL_PATH_EUNIT: return "/volumeX";
    case ZETO_VOL_PATH_USB: return "/volumeUSB";
    case ZETO_VOL_PATH_ESATA: return "/volumeSATA";
    case ZETO_VOL_PATH_GLUSTER: return "/volumeGluster";
    default: return nullptr;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zfuzz::AsText(data, size);

  VOL_PATH_INFO info = {-1, -1};
  const int parsed = ZETOVolumePathParse(path.c_str(), &info);
  ZFUZZ_CHECK(parsed == 0 || parsed == 1);
  if (parsed == 1) {
    const char* prefix = PrefixOf(info.nKind);
    ZFUZZ_CHECK(prefix != nullptr);
    ZFUZZ_CHECK(strncmp(path.c_str(), prefix, strlen(prefix)) == 0);
    ZFUZZ_CHECK(info.nNumber >= 0);
  }

  VOL_PATH_ROOT root;
  memset(&root, 0x55, sizeof root);
  const int rc = ZETOVolumePathRootParse(path.c_str(), &root);
  ZFUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    ZFUZZ_CHECK(memchr(root.szRoot, '\0', sizeof root.szRoot) != nullptr);
    const char* prefix = PrefixOf(root.nKind);
    ZFUZZ_CHECK(prefix != nullptr);
    ZFUZZ_CHECK(strncmp(root.szRoot, prefix, strlen(prefix)) == 0);
  }
  return 0;
}
