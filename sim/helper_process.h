// The simulator's helper process: drains the appliance's /dev/log socket,
// the install-flag FIFO and the serial line's pty master into memory shared
// with the process that built the appliance.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_util.h"

namespace zsim {

struct HelperShared {
  static constexpr std::size_t kFlagCap = 1 << 16;
  static constexpr std::size_t kSerialCap = 1 << 20;
  static constexpr std::size_t kSyslogCap = 32u << 20;

  std::atomic<std::int64_t> installCount;
  std::atomic<std::uint64_t> flagLen;
  std::atomic<std::uint64_t> serialLen;
  std::atomic<std::uint64_t> syslogLen;      // bytes of {u32 length, datagram} frames
  std::atomic<std::uint64_t> syslogDropped;  // datagrams that did not fit
  char flagBytes[kFlagCap];
  char serial[kSerialCap];
  char syslog[kSyslogCap];
};

class Helper {
 public:
  Helper() = default;
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Forks the helper, which keeps only the four descriptors given.
  void Start(int logSock, int fifo, int ptyMaster, int ptySlave);
  // Returns once everything written to the three sources before the call has
  // been taken in. Throws when the helper is gone.
  void Sync();
  void Stop();
  pid_t pid() const { return pid_; }
  const HelperShared* shared() const { return shared_; }

 private:
  pid_t pid_ = -1;
  HelperShared* shared_ = nullptr;
  util::Fd ctl_, ack_;
};

}  // namespace zsim
