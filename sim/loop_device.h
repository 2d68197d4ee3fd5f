// Loop devices for the simulated appliance's block devices.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "sim/sim_util.h"

namespace zsim {

struct LoopDevice {
  util::Fd fd;      // held open for the appliance's lifetime (autoclear on last close)
  int number = -1;  // N of /dev/loopN
  dev_t rdev = 0;
  std::string image;
};

// Attaches image (bytes [offset, offset + sizeLimit), sizeLimit 0: to the
// end) to a free loop device with autoclear. Retries when another process
// takes the same free device first. nodeDir is where a private block node
// of the device is made to open it. With fileFd >= 0 the device takes that
// open file (read-write; the caller keeps its descriptor) and image is only
// its name.
LoopDevice AttachLoop(const std::string& image, std::uint64_t offset, std::uint64_t sizeLimit,
                      const std::string& nodeDir, int fileFd = -1);

}  // namespace zsim
