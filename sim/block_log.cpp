/*
 * Reads and writes the binary request log of a recorded block device, and rebuilds the device as a
 * power cut could leave it. BlockLogWriter appends one 32-byte head per request, followed by a
 * write's bytes. BlockLog::Load walks those heads back and keeps only the offsets of the write
 * bytes, so the data stays in the file. The query methods split a cut, given as a count of
 * requests, into the durable prefix that ends at the last flush and the unflushed tail after it.
 * PickSurvivors draws a subset of that tail from a seed, and WriteCrashImage copies the initial
 * image and replays the prefix and then the sorted survivors onto it.
 */
#include "sim/block_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "sim/sim_util.h"

namespace zsim {

using util::Fd;
using util::Throw;
using util::ThrowErrno;

namespace {

// The on-disk layout of one request head. The static_assert ties its size to kBlockLogHead, so
// Append and Load step through records with the same 32-byte stride. Append value-initialises it,
// so pad is written as zeros.
struct Head {
  char kind;
  char pad[7];
  std::uint64_t offset;
  std::uint64_t length;
  std::int64_t timeNs;
};
static_assert(sizeof(Head) == kBlockLogHead);

// Uses the monotonic clock, so stamps in one log do not go back when the wall clock is changed.
// OpsUntil's binary search depends on the stamps never decreasing.
std::int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Load refuses any head whose kind byte is not one of the three request kinds. This catches a head
// read at the wrong place in a damaged log.
bool Known(char kind) {
  return kind == static_cast<char>(BlockOp::Kind::Write) || kind == static_cast<char>(BlockOp::Kind::Flush) ||
         kind == static_cast<char>(BlockOp::Kind::Zero);
}

// Loops until len bytes are read at absolute offset at, and retries on EINTR. A short read resumes
// where it stopped. End of file before len bytes throws instead of returning partial data.
// Positional reads leave the descriptor's own offset alone.
void PreadAll(int fd, void* buf, std::size_t len, std::uint64_t at, const std::string& what) {
  char* p = static_cast<char*>(buf);
  while (len) {
    ssize_t r = pread(fd, p, len, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowErrno("read " + what);
    if (r == 0) Throw("read " + what + ": unexpected end");
    p += r;
    len -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
}

// The same loop for writes. A pwrite that returns 0 is treated as an error, so the loop cannot
// spin forever.
void PwriteAll(int fd, const void* buf, std::size_t len, std::uint64_t at, const std::string& what) {
  const char* p = static_cast<const char*>(buf);
  while (len) {
    ssize_t w = pwrite(fd, p, len, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ThrowErrno("write " + what);
    p += w;
    len -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
}

// Tries to punch a hole first, which frees the range without changing the file size, so the image
// stays sparse. If fallocate fails for any reason, it writes zeros in 64 KiB chunks instead. For
// example, length 150000 becomes writes of 65536, 65536 and 18928 bytes.
void ZeroRange(int fd, std::uint64_t offset, std::uint64_t length, const std::string& what) {
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == 0)
    return;
  static const char zeros[65536] = {};
  while (length) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof zeros));
    PwriteAll(fd, zeros, n, offset, what);
    offset += n;
    length -= n;
  }
}

}  // namespace

// The header is the 8 magic bytes (the terminating NUL of kBlockLogMagic is not copied) and the
// device size in host byte order, 16 bytes in all. On a failed write the descriptor is closed here
// before rethrowing, because the destructor does not run for an object whose constructor threw.
BlockLogWriter::BlockLogWriter(int fd, std::uint64_t deviceSize) : fd_(fd) {
  char header[kBlockLogHeader];
  std::memcpy(header, kBlockLogMagic, 8);
  std::memcpy(header + 8, &deviceSize, 8);
  try {
    util::WriteAll(fd_, header, sizeof header);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

// The moved-from writer is left with -1, so only one destructor closes the descriptor.
BlockLogWriter::BlockLogWriter(BlockLogWriter&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

BlockLogWriter& BlockLogWriter::operator=(BlockLogWriter&& o) noexcept {
  if (this != &o) {
    // Closes this writer's own descriptor before taking o's, so it is not leaked. The self-check
    // keeps a self-move from closing the descriptor it would keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

BlockLogWriter::~BlockLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends the head and, for a write only, length data bytes in one writev. Flush and Zero carry no
// payload even when length is non-zero, which matches Load's stride. Any write error returns false
// instead of throwing, and may leave a partial record at the end of the log.
bool BlockLogWriter::Append(BlockOp::Kind kind, std::uint64_t offset, std::uint64_t length, const void* data) {
  Head h{};
  h.kind = static_cast<char>(kind);
  h.offset = offset;
  h.length = length;
  h.timeNs = NowNs();
  iovec iov[2] = {{&h, sizeof h}, {const_cast<void*>(data), kind == BlockOp::Kind::Write ? length : 0}};
  std::size_t left = sizeof h + iov[1].iov_len;
  int n = iov[1].iov_len ? 2 : 1;
  iovec* v = iov;
  while (left) {
    ssize_t w = writev(fd_, v, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    left -= static_cast<std::size_t>(w);
    // A short write: go on from where it stopped.
    std::size_t done = static_cast<std::size_t>(w);
    // Drops every iovec the call fully consumed, then trims the first one it only partly wrote.
    // Example: a 32-byte head plus 100 data bytes with w = 40. The head entry is dropped, done
    // becomes 8, and the data entry advances by 8, leaving 92 bytes.
    while (n && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --n;
    }
    if (n) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}

// Checks the 16-byte header, then steps through the records. Each record is 32 bytes, plus length
// bytes for a write only. It stops quietly when fewer than 32 bytes remain or a write's bytes run
// past the end of the file, so a truncated tail is dropped. An unknown kind, or a write or zeroing
// that reaches past deviceSize, throws.
BlockLog BlockLog::Load(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) ThrowErrno("open " + path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) ThrowErrno("stat " + path);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  char header[kBlockLogHeader];
  // Checked before reading, so a short file reports "not a block log" rather than an unexpected
  // end.
  if (size < kBlockLogHeader) Throw(path + ": not a block log");
  PreadAll(fd.get(), header, sizeof header, 0, path);
  if (std::memcmp(header, kBlockLogMagic, 8) != 0) Throw(path + ": not a block log");
  BlockLog log;
  log.path_ = path;
  std::memcpy(&log.deviceSize_, header + 8, 8);
  std::uint64_t at = kBlockLogHeader;
  while (at + kBlockLogHead <= size) {
    Head h;
    PreadAll(fd.get(), &h, sizeof h, at, path);
    if (!Known(h.kind)) Throw(path + ": bad request at byte " + std::to_string(at));
    BlockOp op;
    op.kind = static_cast<BlockOp::Kind>(h.kind);
    op.offset = h.offset;
    op.length = h.length;
    op.timeNs = h.timeNs;
    op.dataAt = at + kBlockLogHead;
    const std::uint64_t data = op.kind == BlockOp::Kind::Write ? op.length : 0;
    // Example: a 4-byte write whose head starts at 16 has dataAt 48. If the file is only 51 bytes
    // long, 48 + 4 > 51, and only the earlier requests are kept.
    if (op.dataAt + data > size) break;  // cut short
    // Flushes are exempt because their offset and length describe no range on the device.
    if (op.kind != BlockOp::Kind::Flush && op.offset + op.length > log.deviceSize_)
      Throw(path + ": request beyond the device at byte " + std::to_string(at));
    log.ops_.push_back(op);
    at = op.dataAt + data;
  }
  return log;
}

// upper_bound with t < op.timeNs finds the first request completed strictly after timeNs, so
// requests stamped exactly timeNs are counted. Example: stamps 10, 20, 20, 30 and timeNs 20 give
// 3.
std::size_t BlockLog::OpsUntil(std::int64_t timeNs) const {
  // Times grow along the log: the recorder takes one request at a time.
  auto it = std::upper_bound(ops_.begin(), ops_.end(), timeNs,
                             [](std::int64_t t, const BlockOp& op) { return t < op.timeNs; });
  return static_cast<std::size_t>(it - ops_.begin());
}

// Scans back from the clamped end. The first flush it meets is the last one in the cut, and the
// answer is one past it. Example: kinds W W F W with end 4 give 3. With end 2 there is no flush,
// so the answer is 0.
std::size_t BlockLog::DurableEnd(std::size_t end) const {
  end = std::min(end, ops_.size());
  for (std::size_t i = end; i > 0; --i) {
    if (ops_[i - 1].kind == BlockOp::Kind::Flush) return i;
  }
  return 0;
}

// Collects the indexes in [DurableEnd(end), end) that are not flushes, in increasing order, as
// PickSurvivors and WriteCrashImage expect.
std::vector<std::size_t> BlockLog::Unflushed(std::size_t end) const {
  end = std::min(end, ops_.size());
  std::vector<std::size_t> out;
  for (std::size_t i = DurableEnd(end); i < end; ++i) {
    if (ops_[i].kind != BlockOp::Kind::Flush) out.push_back(i);
  }
  return out;
}

// A zeroing counts its whole range even though the log holds none of its bytes. A from at or past
// to gives 0.
std::uint64_t BlockLog::BytesWritten(std::size_t from, std::size_t to) const {
  std::uint64_t n = 0;
  for (std::size_t i = from; i < std::min(to, ops_.size()); ++i) {
    if (ops_[i].kind != BlockOp::Kind::Flush) n += ops_[i].length;
  }
  return n;
}

std::vector<std::size_t> BlockLog::Flushes(std::size_t end) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < std::min(end, ops_.size()); ++i) {
    if (ops_[i].kind == BlockOp::Kind::Flush) out.push_back(i);
  }
  return out;
}

const char* SurvivorsName(Survivors s) {
  switch (s) {
    case Survivors::None: return "none";
    case Survivors::All: return "all";
    case Survivors::Prefix: return "prefix";
    case Survivors::Random: return "random";
  }
  return "?";
}

// The generator is seeded before the switch, so the same seed and input always give the same
// answer. Prefix draws k uniformly from 0 to size inclusive, so both none and all are possible.
// Random keeps an index when the low bit of a fresh 64-bit draw is set. Both keep the input order,
// so a sorted input yields a sorted output.
std::vector<std::size_t> PickSurvivors(const std::vector<std::size_t>& unflushed, Survivors how,
                                       std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  switch (how) {
    case Survivors::None: return {};
    case Survivors::All: return unflushed;
    case Survivors::Prefix: {
      const std::size_t k = std::uniform_int_distribution<std::size_t>(0, unflushed.size())(rng);
      return {unflushed.begin(), unflushed.begin() + static_cast<std::ptrdiff_t>(k)};
    }
    case Survivors::Random: {
      std::vector<std::size_t> out;
      for (std::size_t i : unflushed) {
        if (rng() & 1) out.push_back(i);
      }
      return out;
    }
  }
  return {};
}

// Checks every survivor before touching out. It then copies the initial image sparsely, applies
// each request before the durable end in log order, and then applies the survivors sorted by
// index. The order matters because where writes overlap, the later one must win.
void WriteCrashImage(const std::string& initial, const BlockLog& log, std::size_t end,
                     const std::vector<std::size_t>& survivors, const std::string& out) {
  end = std::min(end, log.ops().size());
  const std::size_t durable = log.DurableEnd(end);
  for (std::size_t i : survivors) {
    // A survivor below the durable end would be applied twice and out of order. One at or past end
    // lies outside the cut.
    if (i < durable || i >= end) Throw("survivor " + std::to_string(i) + " is not an unflushed request of the cut");
  }
  util::CopySparse(initial, out);
  Fd img(::open(out.c_str(), O_WRONLY | O_CLOEXEC));
  if (!img) ThrowErrno("open " + out);
  Fd src(::open(log.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) ThrowErrno("open " + log.path());
  // The 1 MiB buffer bounds memory use. A larger write is copied in 1 MiB pieces from its dataAt
  // in the log to its offset in the image.
  std::vector<char> buf(1 << 20);
  auto apply = [&](const BlockOp& op) {
    if (op.kind == BlockOp::Kind::Flush) return;
    if (op.kind == BlockOp::Kind::Zero) {
      ZeroRange(img.get(), op.offset, op.length, out);
      return;
    }
    for (std::uint64_t done = 0; done < op.length;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(op.length - done, buf.size()));
      PreadAll(src.get(), buf.data(), n, op.dataAt + done, log.path());
      PwriteAll(img.get(), buf.data(), n, op.offset + done, out);
      done += n;
    }
  };
  for (std::size_t i = 0; i < durable; ++i) apply(log.ops()[i]);
  std::vector<std::size_t> sorted = survivors;
  // Sorting makes the result independent of the order in which the caller lists survivors, so
  // later requests overwrite earlier ones as they did on the device.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i : sorted) apply(log.ops()[i]);
}

}  // namespace zsim
