// The recording file system of the simulated appliance: a FUSE file system
// whose files back loop devices and which logs, in order, every write and
// every flush that reaches them (a loop device turns a cache flush into an
// fsync of its file). sim/block_log.h reads the logs.
//
// A child process serves it (killed with its parent) and mounts it in a
// mount namespace of its own, which goes with it; the caller gets open
// descriptors of the files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_util.h"

namespace zsim {

struct RecordedImage {
  std::string name;     // file name in the file system, e.g. "zetoboot2.img"
  std::string backing;  // plain image file holding the bytes (read and written in place)
  std::string log;      // the write log to create (replaced)
};

class RecordingFs {
 public:
  RecordingFs() = default;
  ~RecordingFs();
  RecordingFs(const RecordingFs&) = delete;
  RecordingFs& operator=(const RecordingFs&) = delete;

  // Starts the server, which mounts the file system at mountPoint (an
  // existing directory, in its own namespace), and answers once it serves,
  // with the files open (fd(i) for images[i]). Throws when it cannot.
  void Start(const std::string& mountPoint, const std::vector<RecordedImage>& images);
  int fd(std::size_t i) const { return files_.at(i).get(); }
  // Closes the files and ends the server (killed: the kernel fails
  // whatever still uses its files with ENOTCONN; the mount goes with the
  // server's namespace). The logs hold every request answered before.
  void Stop() noexcept;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::vector<util::Fd> files_;
};

}  // namespace zsim
