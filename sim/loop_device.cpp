/*
 * Attaches an image file to a free Linux loop device and returns the open device, which it reaches
 * through a private block node in nodeDir rather than through /dev. AttachLoop asks
 * /dev/loop-control for a free number, LoopRdev reads that device's major:minor from sysfs, and
 * Configure binds the file with autoclear set, falling back to the older two-ioctl path when
 * needed. If another process takes the free device first, AttachLoop retries with a fresh number.
 */
#include "sim/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zsim {

namespace {

// Polls up to 100 times, 1 ms apart, because the sysfs entry of a device that loop-control has
// just handed out may not exist yet. If the entry never parses, the preset major and n as the
// minor are used.
dev_t LoopRdev(int n) {
  std::string text;
  std::string path = "/sys/devices/virtual/block/loop" + std::to_string(n) + "/dev";
  unsigned maj = 7, min = static_cast<unsigned>(n);
  for (int i = 0; i < 100; ++i) {
    if (util::ReadWhole(path, &text) && std::sscanf(text.c_str(), "%u:%u", &maj, &min) == 2) break;
    usleep(1000);
  }
  return makedev(maj, min);
}

// Returns false with errno from the failing ioctl. Autoclear detaches the file once the last
// descriptor of the device closes, which is why LoopDevice keeps fd open.
bool Configure(int devFd, int fileFd, std::uint64_t offset, std::uint64_t sizeLimit,
               const std::string& image) {
  loop_config cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.fd = static_cast<unsigned>(fileFd);
  cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  cfg.info.lo_offset = offset;
  cfg.info.lo_sizelimit = sizeLimit;
  std::snprintf(reinterpret_cast<char*>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
  if (ioctl(devFd, LOOP_CONFIGURE, &cfg) == 0) return true;
  // Only these two errors lead to the fallback. EBUSY and any other error go back to AttachLoop,
  // which retries only on EBUSY.
  if (errno != EINVAL && errno != ENOTTY) return false;
  // Kernels without LOOP_CONFIGURE.
  if (ioctl(devFd, LOOP_SET_FD, fileFd) != 0) return false;
  if (ioctl(devFd, LOOP_SET_STATUS64, &cfg.info) != 0) {
    int saved = errno;
    // Undoes SET_FD so the device is free again, then puts errno back so the caller sees the
    // status failure rather than the result of the clear.
    ioctl(devFd, LOOP_CLR_FD, 0);
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace

LoopDevice AttachLoop(const std::string& image, std::uint64_t offset, std::uint64_t sizeLimit,
                      const std::string& nodeDir, int fileFd) {
  util::Fd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!ctl) util::ThrowErrno("open /dev/loop-control");
  // A caller's descriptor is duplicated, so closing file on return leaves the caller's descriptor
  // open.
  util::Fd file(fileFd >= 0 ? fcntl(fileFd, F_DUPFD_CLOEXEC, 0) : ::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) util::ThrowErrno("open " + image);
  util::MkdirP(nodeDir);
  int lastErr = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int n = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
    if (n < 0) util::ThrowErrno("LOOP_CTL_GET_FREE");
    dev_t rdev = LoopRdev(n);
    std::string node = nodeDir + "/loop" + std::to_string(n);
    ::unlink(node.c_str());
    if (mknod(node.c_str(), S_IFBLK | 0600, rdev) != 0) util::ThrowErrno("mknod " + node);
    util::Fd dev(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    ::unlink(node.c_str());
    if (!dev) {
      lastErr = errno;
      usleep(2000);
      continue;
    }
    if (Configure(dev.get(), file.get(), offset, sizeLimit, image)) {
      LoopDevice loop;
      loop.fd = std::move(dev);
      loop.number = n;
      loop.rdev = rdev;
      loop.image = image;
      return loop;
    }
    lastErr = errno;
    if (errno != EBUSY) break;
    // Backs off between 1000 and 4500 µs, cycling through eight steps, so that racing processes
    // spread out.
    usleep(1000 + 500 * (attempt % 8));
  }
  errno = lastErr;
  util::ThrowErrno("attach loop device for " + image);
}

}  // namespace zsim
