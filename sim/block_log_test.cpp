// The write log of a recorded device and the crash states built from it.
#include "sim/block_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zsim::BlockLog;
using zsim::BlockLogWriter;
using zsim::BlockOp;
using zsim::Survivors;
using Kind = BlockOp::Kind;

// Each test gets its own mkdtemp directory under /tmp, removed afterwards, so fixed names such as
// dev.log and state.img never collide between tests. BlockLogFile and CrashImage are both aliases
// of this fixture.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the buffer in place. dir_ is taken from tmpl only after the
    // call succeeded, because a failed ASSERT returns from SetUp first.
    char tmpl[] = "/tmp/zsim-blocklog.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  struct Req {
    Kind kind;
    std::uint64_t offset;
    std::string data;  // a write's bytes; for a zeroing only its size counts
  };
  // A log of the requests on a device of `size` bytes.
  std::string MakeLog(const std::vector<Req>& reqs, std::uint64_t size = 64) {
    // Every call writes dev.log, so a second call in one test replaces the first log. O_TRUNC
    // empties it, and O_APPEND makes each writev land at the end.
    const std::string path = Path("dev.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // The writer owns fd and closes it when MakeLog returns, so the log is complete before the
    // caller loads it.
    BlockLogWriter w(fd, size);
    for (const auto& r : reqs) {
      // A flush is appended with length 0. A zeroing passes the size of its data as length, but
      // Append writes none of those bytes, so "zzzz" only sets a 4-byte range.
      EXPECT_TRUE(w.Append(r.kind, r.offset, r.kind == Kind::Flush ? 0 : r.data.size(), r.data.data()));
    }
    return path;
  }
  // The temporary ofstream is closed at the end of the statement, so the file is complete when its
  // path is returned.
  std::string MakeImage(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

using BlockLogFile = Scratch;

TEST_F(BlockLogFile, KeepsEveryRequestInOrderWithItsBytes) {
  const std::string path =
      MakeLog({{Kind::Write, 8, "abcd"}, {Kind::Flush, 0, ""}, {Kind::Zero, 16, std::string(8, 0)}, {Kind::Write, 0, "xy"}});
  const BlockLog log = BlockLog::Load(path);
  EXPECT_EQ(64u, log.deviceSize());
  ASSERT_EQ(4u, log.ops().size());
  const std::string bytes = Read(path);
  const auto& ops = log.ops();
  EXPECT_EQ(Kind::Write, ops[0].kind);
  EXPECT_EQ(8u, ops[0].offset);
  // dataAt points into the log file itself, so the write's bytes are checked by slicing the raw
  // file. The first head sits at 16, so dataAt is 48.
  EXPECT_EQ("abcd", bytes.substr(ops[0].dataAt, ops[0].length));
  EXPECT_EQ(Kind::Flush, ops[1].kind);
  EXPECT_EQ(Kind::Zero, ops[2].kind);
  EXPECT_EQ(8u, ops[2].length);
  EXPECT_EQ("xy", bytes.substr(ops[3].dataAt, 2));
  // Consecutive appends can read the same monotonic time, so only a non-decreasing order is
  // checked.
  for (std::size_t i = 1; i < ops.size(); ++i) EXPECT_LE(ops[i - 1].timeNs, ops[i].timeNs);
  // Boundaries of OpsUntil: one nanosecond before the first stamp gives 0, the exact stamp of
  // request 2 counts it and gives 3, and a second past the last stamp gives all 4.
  EXPECT_EQ(0u, log.OpsUntil(ops[0].timeNs - 1));
  EXPECT_EQ(3u, log.OpsUntil(ops[2].timeNs));
  EXPECT_EQ(4u, log.OpsUntil(ops[3].timeNs + 1000000000));

  // A recorder that died while writing its last request leaves it out.
  std::filesystem::resize_file(path, bytes.size() - 1);
  // Dropping the final byte cuts the last write, "xy", short, so Load keeps the first three
  // requests.
  EXPECT_EQ(3u, BlockLog::Load(path).ops().size());
}

TEST_F(BlockLogFile, RefusesWhatIsNoLog) {
  // A file that cannot be opened throws as well.
  EXPECT_THROW(BlockLog::Load(Path("missing")), std::runtime_error);
  // These 20 bytes are long enough for a header, but the magic comparison fails.
  EXPECT_THROW(BlockLog::Load(MakeImage("text", "not a log at all, no")), std::runtime_error);
  // A request beyond the device's end.
  EXPECT_THROW(BlockLog::Load(MakeLog({{Kind::Write, 62, "abcd"}})), std::runtime_error);
}

TEST_F(BlockLogFile, ACutMakesDurableWhatPrecedesTheLastFlush) {
  // 0:W 1:W 2:F 3:W 4:Z 5:F 6:W 7:W
  const BlockLog log = BlockLog::Load(MakeLog({{Kind::Write, 0, "aa"},
                                               {Kind::Write, 2, "bb"},
                                               {Kind::Flush, 0, ""},
                                               {Kind::Write, 4, "cc"},
                                               {Kind::Zero, 0, "zzzz"},
                                               {Kind::Flush, 0, ""},
                                               {Kind::Write, 8, "dd"},
                                               {Kind::Write, 10, "ee"}}));
  struct Case {
    std::size_t end, durableEnd;
    std::vector<std::size_t> unflushed;
    std::uint64_t bytes;
  };
  // Each case gives end, DurableEnd, Unflushed and BytesWritten(0, end). For end 5 the last flush
  // is index 2, so the durable end is 3, the unflushed requests are 3 and 4, and the bytes are
  // 2+2+2+4 = 10, the zeroing counting its 4-byte range. End 99 is clamped to the 8 requests.
  const Case cases[] = {
      {0, 0, {}, 0},     {1, 0, {0}, 2},     {2, 0, {0, 1}, 4},        {3, 3, {}, 4},
      {5, 3, {3, 4}, 10}, {6, 6, {}, 10},    {8, 6, {6, 7}, 14},       {99, 6, {6, 7}, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cut after " + std::to_string(c.end) + " requests");
    EXPECT_EQ(c.durableEnd, log.DurableEnd(c.end));
    EXPECT_EQ(c.unflushed, log.Unflushed(c.end));
    EXPECT_EQ(c.bytes, log.BytesWritten(0, c.end));
  }
  EXPECT_EQ((std::vector<std::size_t>{2, 5}), log.Flushes(8));
  // With end 5 only indexes 0 through 4 are looked at, so the second flush, at 5, is left out.
  EXPECT_EQ((std::vector<std::size_t>{2}), log.Flushes(5));
}

TEST(BlockLogSurvivors, AreSubsetsOfTheUnflushedWritesReproducibleFromTheSeed) {
  // Kept sorted, because std::includes below only works on sorted ranges.
  const std::vector<std::size_t> unflushed = {3, 4, 7, 8, 9, 12, 13, 20, 21, 22};
  EXPECT_TRUE(zsim::PickSurvivors(unflushed, Survivors::None, 1).empty());
  EXPECT_EQ(unflushed, zsim::PickSurvivors(unflushed, Survivors::All, 1));
  for (Survivors how : {Survivors::Prefix, Survivors::Random}) {
    SCOPED_TRACE(zsim::SurvivorsName(how));
    std::set<std::vector<std::size_t>> seen;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
      const auto kept = zsim::PickSurvivors(unflushed, how, seed);
      // The same seed must draw the same subset again.
      EXPECT_EQ(kept, zsim::PickSurvivors(unflushed, how, seed)) << "seed " << seed;
      EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
      EXPECT_TRUE(std::includes(unflushed.begin(), unflushed.end(), kept.begin(), kept.end()));
      if (how == Survivors::Prefix) {
        // A prefix must match the start of unflushed element by element.
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), unflushed.begin()));
      }
      seen.insert(kept);
    }
    // Over 64 seeds more than 5 distinct subsets are expected. Prefix has 11 possible results
    // here, Random 1024.
    EXPECT_GT(seen.size(), 5u) << "different seeds draw different subsets";
  }
  // A random subset can leave out a write and keep a later one.
  bool reordered = false;
  for (std::uint64_t seed = 0; seed < 64 && !reordered; ++seed) {
    const auto kept = zsim::PickSurvivors(unflushed, Survivors::Random, seed);
    // A kept list that is non-empty but not a leading run of unflushed means some earlier write
    // was dropped while a later one survived.
    reordered = !kept.empty() && !std::equal(kept.begin(), kept.end(), unflushed.begin());
  }
  EXPECT_TRUE(reordered);
}

using CrashImage = Scratch;

TEST_F(CrashImage, IsTheInitialImageWithTheDurableWritesAndTheSurvivors) {
  // Sixteen dots stand for the initial device, matching the log's device size of 16.
  const std::string initial = MakeImage("initial.img", std::string(16, '.'));
  // 0:W 1:F 2:W 3:Z 4:W (overlaps 2)
  const BlockLog log = BlockLog::Load(MakeLog({{Kind::Write, 0, "AAAA"},
                                               {Kind::Flush, 0, ""},
                                               {Kind::Write, 4, "BBBB"},
                                               {Kind::Zero, 10, "zz"},
                                               {Kind::Write, 6, "CC"}},
                                              16));
  // Built with an explicit length, because the literal alone would be read as an empty C string.
  const std::string z2("\0\0", 2);
  struct Case {
    std::size_t end;
    std::vector<std::size_t> survivors;
    std::string want;
  };
  // Trace of {5, {4}}: the durable end is 2, so AAAA at 0 is applied, then only CC at 6 and 7.
  // BBBB and the zeroing never reach the image. In {5, {2, 3, 4}}, CC overwrites the second half
  // of BBBB.
  const Case cases[] = {
      {0, {}, "................"},
      {1, {}, "................"},          // the first write is not durable yet...
      {1, {0}, "AAAA............"},         // ...unless the cache wrote it back
      {5, {}, "AAAA............"},          // flushed: the first write is there
      {5, {2, 3, 4}, "AAAABBCC.." + z2 + "...."},
      {5, {4, 2}, "AAAABBCC........"},      // applied in log order whatever the order given
      {5, {4}, "AAAA..CC........"},
      {5, {3}, "AAAA......" + z2 + "...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cut after " + std::to_string(c.end) + " requests, " + std::to_string(c.survivors.size()) +
                 " survivors");
    // The same out path is reused, and each call replaces the whole file.
    zsim::WriteCrashImage(initial, log, c.end, c.survivors, Path("state.img"));
    EXPECT_EQ(c.want, Read(Path("state.img")));
  }
  // Survivors must be unflushed requests of the cut.
  EXPECT_THROW(zsim::WriteCrashImage(initial, log, 5, {0}, Path("state.img")), std::runtime_error);
  // For end 3 the durable end is 2, and survivors must be below 3, so index 4 is refused.
  EXPECT_THROW(zsim::WriteCrashImage(initial, log, 3, {4}, Path("state.img")), std::runtime_error);
}

TEST_F(CrashImage, HolesOfTheInitialImageStayHoles) {
  // 16 MiB, large enough that allocating its holes would show plainly in st_blocks.
  const std::uint64_t size = 16 << 20;
  const std::string initial = Path("sparse.img");
  {
    std::ofstream out(initial, std::ios::binary);
    out << "superblock";
  }
  // Extending the file leaves everything after the 10 written bytes as a hole.
  std::filesystem::resize_file(initial, size);
  // The write lands at 8 MiB and is made durable by the flush that follows, so it is applied with
  // no survivors.
  const BlockLog log = BlockLog::Load(MakeLog({{Kind::Write, size / 2, "middle"}, {Kind::Flush, 0, ""}}, size));
  zsim::WriteCrashImage(initial, log, 2, {}, Path("state.img"));
  struct stat st;
  ASSERT_EQ(0, stat(Path("state.img").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(size), st.st_size);
  // st_blocks counts 512-byte units. Under 1 MiB allocated means the 16 MiB copy kept its holes.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy allocated the holes";
  const std::string bytes = Read(Path("state.img"));
  EXPECT_EQ("superblock", bytes.substr(0, 10));
  EXPECT_EQ("middle", bytes.substr(size / 2, 6));
  // Byte 4 MiB lies in a hole of the image and must read as zeros.
  EXPECT_EQ(std::string(100, '\0'), bytes.substr(size / 4, 100));
}

}  // namespace
