// The partition line reader of sfdisk output. The input's first line is the
// device asked for, the rest is the output. A miss leaves the outputs as they
// were; a hit answers non-negative numbers read from a line naming the device.
#include <string>

#include "fuzz/fuzz_util.h"
#include "updater/updater_precheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zfuzz::AsText(data, size);
  const size_t nl = text.find('\n');
  const std::string dev = nl == std::string::npos ? text : text.substr(0, nl);
  const std::string output = nl == std::string::npos ? std::string() : text.substr(nl + 1);

  constexpr long long kUntouched = -7777;
  long long start = kUntouched;
  long long id = kUntouched;
  const long long n = RCPartitionOutputParse(output.c_str(), dev.c_str(), &start, &id);
  if (n < 0) {
    ZFUZZ_CHECK(n == -1);
    ZFUZZ_CHECK(start == kUntouched && id == kUntouched);
  } else {
    ZFUZZ_CHECK(start >= 0 && id >= 0);
    // The parser sees the device up to its first NUL.
    const std::string shown(dev.c_str());
    ZFUZZ_CHECK(!shown.empty() && output.find(shown) != std::string::npos);
  }
  return 0;
}
