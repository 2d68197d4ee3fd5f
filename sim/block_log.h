// The write log of a recorded block device (sim/recording_fs.h writes it)
// and the device as a power cut could leave it.
//
// A device with a volatile write cache makes a write durable only once a
// flush that was issued after the write has completed. A cut therefore
// leaves every write that precedes the last completed flush, plus any
// subset of the writes the device took since, in any order: the cache may
// have written some of them back and not others.
//
//   zsim::BlockLog log = zsim::BlockLog::Load(dir + "/zetoboot2.log");
//   std::size_t end = log.OpsUntil(cutNs);
//   auto kept = zsim::PickSurvivors(log.Unflushed(end), zsim::Survivors::Random, seed);
//   zsim::WriteCrashImage(dir + "/zetoboot2.img", log, end, kept, "/tmp/state.img");
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zsim {

// One request that reached the device, in the order the device took them.
struct BlockOp {
  enum class Kind : char {
    Write = 'W',  // bytes at [offset, offset + length)
    Flush = 'F',  // cache flush: every write before it is on the medium
    Zero = 'Z',   // [offset, offset + length) reads as zeros (discard, write-zeroes)
  };
  Kind kind = Kind::Write;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int64_t timeNs = 0;   // CLOCK_MONOTONIC when the device completed it
  std::uint64_t dataAt = 0;  // a write's bytes: their offset in the log file
};

// The log file: the 8 bytes "ZBLKLOG1", the device size (u64), then per
// request a head {u8 kind, 7 zero bytes, u64 offset, u64 length, i64 time}
// followed, for a write, by its bytes. Host byte order.
inline constexpr char kBlockLogMagic[] = "ZBLKLOG1";
inline constexpr std::size_t kBlockLogHeader = 16;
inline constexpr std::size_t kBlockLogHead = 32;

// Appends requests to a log (the recording file system's side).
class BlockLogWriter {
 public:
  BlockLogWriter() = default;
  // Takes fd (a new, empty file) and writes the header. Throws on failure.
  BlockLogWriter(int fd, std::uint64_t deviceSize);
  BlockLogWriter(BlockLogWriter&& o) noexcept;
  BlockLogWriter& operator=(BlockLogWriter&& o) noexcept;
  ~BlockLogWriter();
  BlockLogWriter(const BlockLogWriter&) = delete;
  BlockLogWriter& operator=(const BlockLogWriter&) = delete;

  // Appends one request with the current time; data only for a write.
  // Answers false when the log could not be written.
  bool Append(BlockOp::Kind kind, std::uint64_t offset, std::uint64_t length, const void* data);

 private:
  int fd_ = -1;
};

class BlockLog {
 public:
  // Reads the heads of a log (a write's bytes stay in the file). A last
  // request cut short (the recorder died while writing it) is left out.
  // Throws std::runtime_error when the file is no log.
  static BlockLog Load(const std::string& path);

  const std::string& path() const { return path_; }
  std::uint64_t deviceSize() const { return deviceSize_; }
  const std::vector<BlockOp>& ops() const { return ops_; }

  // The number of requests completed at or before timeNs (a cut then).
  std::size_t OpsUntil(std::int64_t timeNs) const;
  // Of the first `end` requests: one past the last flush, 0 when there is
  // none. Every write before it is durable.
  std::size_t DurableEnd(std::size_t end) const;
  // Of the first `end` requests: the writes and zeroings after the last
  // flush, by index.
  std::vector<std::size_t> Unflushed(std::size_t end) const;
  // Bytes written or zeroed by the requests [from, to).
  std::uint64_t BytesWritten(std::size_t from, std::size_t to) const;
  // The indexes of the flushes among the first `end` requests.
  std::vector<std::size_t> Flushes(std::size_t end) const;

 private:
  std::string path_;
  std::uint64_t deviceSize_ = 0;
  std::vector<BlockOp> ops_;
};

// Which of the unflushed writes of a cut reached the medium.
enum class Survivors {
  None,    // only what was flushed
  All,     // everything the device took, in order
  Prefix,  // the first k, k drawn from the seed (in order, as a FIFO cache writes back)
  Random,  // each one or not, drawn from the seed (as a cache that reorders)
};
const char* SurvivorsName(Survivors s);  // "none", "all", "prefix", "random"

// The survivors among `unflushed` (indexes in log order), reproducible
// from the seed. Answers them in log order.
std::vector<std::size_t> PickSurvivors(const std::vector<std::size_t>& unflushed, Survivors how,
                                       std::uint64_t seed);

// Writes to `out` (replaced) the device as the cut left it: `initial` (the
// device when the log began), then every request before DurableEnd(end),
// then the survivors in log order. Survivors must be requests in
// [DurableEnd(end), end). Holes of `initial` stay holes. Throws on failure.
void WriteCrashImage(const std::string& initial, const BlockLog& log, std::size_t end,
                     const std::vector<std::size_t>& survivors, const std::string& out);

}  // namespace zsim
