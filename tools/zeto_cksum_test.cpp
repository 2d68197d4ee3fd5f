// The checksum tool: its CRC against zlib's, the mapped and the read path
// over files, and the program's output, messages, exit statuses and memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/crc32.h"

namespace {

// zlib's crc32 is the reference over v[off, off + len). The length is narrowed to uInt, which
// holds every length used in these tests.
std::uint32_t ZlibCrc(const std::vector<unsigned char>& v, std::size_t off, std::size_t len) {
  return static_cast<std::uint32_t>(crc32(0, v.data() + off, static_cast<uInt>(len)));
}

// The fixed seed makes the data repeatable. Every length from 0 to 1100 is tried from starts that
// are odd or not multiples of 4 or 8.
TEST(ZetoCrc32, MatchesZlibForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<unsigned char> data(70000);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (std::size_t len = 0; len <= 1100; ++len)
    for (std::size_t off : {0, 1, 3, 8, 15})
      ASSERT_EQ(ZlibCrc(data, off, len), ZetoCrc32(0, data.data() + off, len)) << len << "@" << off;
  // A single long run of 69995 bytes starting at offset 5.
  EXPECT_EQ(ZlibCrc(data, 5, data.size() - 5), ZetoCrc32(0, data.data() + 5, data.size() - 5));
}

TEST(ZetoCrc32, RunningValueAcrossPiecesEqualsOneCall) {
  std::vector<unsigned char> data(1 << 20);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::uint32_t whole = ZetoCrc32(0, data.data(), data.size());
  std::uint32_t c = 0;
  std::size_t at = 0;
  // These pieces add up to 104306 bytes. Each call is given the previous result, so the CRC
  // continues where it stopped.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 100000u, 17u}) {
    c = ZetoCrc32(c, data.data() + at, piece);
    at += piece;
  }
  // The remaining 944270 bytes of the 1 MiB buffer.
  c = ZetoCrc32(c, data.data() + at, data.size() - at);
  EXPECT_EQ(whole, c);
  EXPECT_EQ(ZlibCrc(data, 0, data.size()), whole);
}

TEST(ZetoCrc32, KnownValues) {
  const char* check = "123456789";
  // 3421780262 is the well-known check value of this CRC for the nine ASCII digits. An empty input
  // keeps the start value 0.
  EXPECT_EQ(3421780262u, ZetoCrc32(0, reinterpret_cast<const unsigned char*>(check), 9));
  EXPECT_EQ(0u, ZetoCrc32(0, nullptr, 0));
  std::vector<unsigned char> zeros(4096, 0);
  EXPECT_EQ(ZlibCrc(zeros, 0, zeros.size()), ZetoCrc32(0, zeros.data(), zeros.size()));
}

// A private file in /tmp that is removed again.
class TempFile {
 public:
  // mkstemp creates the file with mode 0600. EXPECT is used rather than ASSERT because a
  // constructor cannot return from the test.
  explicit TempFile(const std::vector<unsigned char>& bytes) {
    char tmpl[] = "/tmp/zeto-crc-test.XXXXXX";
    fd_ = mkstemp(tmpl);
    EXPECT_GE(fd_, 0);
    path_ = tmpl;
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd_, bytes.data(), bytes.size()));
    // The offset is rewound after writing so the file is summed from its first byte.
    EXPECT_EQ(0, lseek(fd_, 0, SEEK_SET));
  }
  ~TempFile() {
    close(fd_);
    // Removes the name. The descriptor was already closed on the line above.
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(ZetoCrc32File, SumsWholeFilesAcrossWindowBoundaries) {
  const std::size_t w = kZetoCrcWindow;
  // The sizes are empty, one byte, below, at and just above one window, and two windows plus a
  // remainder.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, w - 1, w, w + 1, 2 * w + 12345}) {
    std::vector<unsigned char> bytes = RandomBytes(n, static_cast<unsigned>(n));
    TempFile f(bytes);
    // Preset to 1 so that a result that was never written is caught, even for the empty file.
    std::uint32_t crc = 1;
    std::uint64_t size = 1;
    ASSERT_EQ(0, ZetoCrc32File(f.fd(), &crc, &size)) << n;
    EXPECT_EQ(ZlibCrc(bytes, 0, n), crc) << n;
    EXPECT_EQ(n, size);
  }
}

// A file read from the middle (standard input after a consumer) is summed
// from there on, like a pipe; the kernel's pseudo files report no size but
// have content.
TEST(ZetoCrc32File, ReadsFromTheCurrentOffsetAndFilesWithoutASize) {
  std::vector<unsigned char> bytes = RandomBytes(100000, 3);
  TempFile f(bytes);
  // Only the 99223 bytes after the offset are expected in both the CRC and the size.
  ASSERT_EQ(777, lseek(f.fd(), 777, SEEK_SET));
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  ASSERT_EQ(0, ZetoCrc32File(f.fd(), &crc, &size));
  EXPECT_EQ(ZlibCrc(bytes, 777, bytes.size() - 777), crc);
  EXPECT_EQ(bytes.size() - 777, size);

  int proc = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  ASSERT_EQ(0, ZetoCrc32File(proc, &crc, &size));
  close(proc);
  // The CRC of this content varies, so only a nonzero size is checked.
  EXPECT_GT(size, 0u);
}

// A file that is shorter than its mapping (it shrank after its size was
// taken) fails with EIO instead of killing the program, and the handler of
// SIGBUS is given back.
TEST(ZetoCrc32File, AFileThatShrankIsAnErrorNotACrash) {
  TempFile f(RandomBytes(100000, 4));
  struct sigaction before {};
  ASSERT_EQ(0, sigaction(SIGBUS, nullptr, &before));
  std::uint32_t crc = 7;
  // Asks for a window plus a page of a 100000-byte file. crc must keep its 7 on failure.
  EXPECT_EQ(EIO, ZetoCrc32Mapped(f.fd(), kZetoCrcWindow + 4096, &crc));
  EXPECT_EQ(7u, crc);
  struct sigaction after {};
  ASSERT_EQ(0, sigaction(SIGBUS, nullptr, &after));
  EXPECT_EQ(reinterpret_cast<void*>(before.sa_handler), reinterpret_cast<void*>(after.sa_handler));
  // The same file within its size still sums.
  EXPECT_EQ(0, ZetoCrc32Mapped(f.fd(), 100000, &crc));
}

// status is the exit code, or -1 when the child ended by a signal. maxRssKiB is the child's peak
// resident set from wait4, in KiB.
struct Output {
  int status = -1;
  std::string out, err;
  long maxRssKiB = 0;
};


// The child gets the pipes as descriptors 0, 1 and 2 and closes all six originals. Its argv[0] is
// "cksum", so its messages begin with "cksum:".
Output RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  int o[2], e[2], i[2];
  EXPECT_EQ(0, pipe(o));
  EXPECT_EQ(0, pipe(e));
  EXPECT_EQ(0, pipe(i));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    for (int fd : {o[0], o[1], e[0], e[1], i[0], i[1]}) close(fd);
    std::vector<char*> argv = {const_cast<char*>("cksum")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZETO_CKSUM_BIN, argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  close(i[0]);
  (void)!write(i[1], input.data(), input.size());
  close(i[1]);
  Output r;
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained together until each reaches end of file, so a full pipe never blocks
  // the child.
  while (open > 0) {
    poll(fds, 2, -1);
    for (auto& f : fds) {
      // POLLHUP counts too, so that a closed pipe is read once more to its 0-byte end.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open;
      } else {
        (f.fd == fds[0].fd ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st;
  rusage ru{};
  // Reaps the child and collects its resource usage in the same call.
  wait4(pid, &st, 0, &ru);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

class CksumTool : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, removed with rm -rf by TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/zeto-cksum-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Make(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
    return p;
  }
  std::string dir_;
};

TEST_F(CksumTool, PrintsCrcSizeAndNameForEachFile) {
  std::string a = Make("check", "123456789");
  std::string empty = Make("empty", "");
  // 3 << 20 is 3145728 bytes, the size expected in the output.
  std::string big = Make("big", std::string(3 << 20, 'x'));
  std::vector<unsigned char> bytes(3 << 20, 'x');
  Output r = RunTool({"-o", "3", a, empty, big});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("3421780262 9 " + a + "\n0 0 " + empty + "\n" + std::to_string(ZlibCrc(bytes, 0, bytes.size())) +
                " 3145728 " + big + "\n",
            r.out);
  // "-o3" is the same option; the name is printed as given.
  r = RunTool({"-o3", "check"});
  // The relative name is looked up in the test's own directory, so it is not found and the status
  // is 1.
  EXPECT_EQ(1, r.status);  // relative to the test's directory: not there
  // Saves the working directory so it can be restored after the tool runs inside dir_.
  int here = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(0, chdir(dir_.c_str()));
  r = RunTool({"-o3", "check"});
  EXPECT_EQ(0, fchdir(here));
  close(here);
  EXPECT_EQ("3421780262 9 check\n", r.out);
}

TEST_F(CksumTool, UnreadableFilesAreReportedAndTheOthersStillDone) {
  std::string a = Make("check", "123456789");
  std::string missing = dir_ + "/missing";
  // A missing file and a directory come before the readable one; only the readable one reaches
  // standard output.
  Output r = RunTool({"-o", "3", missing, dir_, a});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("3421780262 9 " + a + "\n", r.out);
  EXPECT_NE(std::string::npos, r.err.find("cksum: " + missing + ": No such file or directory")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cksum: " + dir_ + ": Is a directory")) << r.err;
}

TEST_F(CksumTool, ReadsStandardInputWithoutFiles) {
  Output r = RunTool({"-o", "3"}, "123456789");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("3421780262 9\n", r.out);
}

TEST(CksumToolUsage, RejectsOtherAlgorithmsAndBadUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
    // Option errors print the usage, and an unsupported algorithm prints only its message.
    bool usage;  // the usage follows the message
  } cases[] = {
      {{"-o", "1", "/dev/null"}, "unsupported algorithm -o 1", false},
      {{"-o", "33", "/dev/null"}, "unsupported algorithm -o 33", false},
      {{"/dev/null"}, "the algorithm must be given as -o 3", true},
      {{"-x", "/dev/null"}, "unknown option -x", true},
      {{"-o"}, "option -o needs an argument", true},
      {{"--frobnicate", "-o", "3"}, "unknown option --frobnicate", true},
  };
  for (const auto& c : cases) {
    Output r = RunTool(c.args);
    EXPECT_EQ(2, r.status) << c.message;
    EXPECT_EQ("", r.out) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_EQ(c.usage, r.err.find("usage: cksum -o 3 [FILE...]") != std::string::npos) << r.err;
  }
}

TEST(CksumToolUsage, HelpGoesToStandardOutputAndSucceeds) {
  for (const char* extra : {"", "-o"}) {
    std::vector<std::string> args = {"--help"};
    // Also puts "-o 3" before --help: help wins whether or not the algorithm was given.
    if (*extra) args.insert(args.begin(), {extra, "3"});
    Output r = RunTool(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0u, r.out.find("usage: cksum -o 3 [FILE...]\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Exit status:")) << r.out;
  }
}

// The file is mapped a window at a time: a 64 MiB file costs the program no
// more resident memory than an empty one, give or take two windows.
TEST_F(CksumTool, ResidentMemoryStaysWithinTheWindow) {
  const std::string big = Make("sparse", "");
  // Extending an empty file to 64 MiB (67108864 bytes) makes sparse zeros without writing them.
  ASSERT_EQ(0, truncate(big.c_str(), 64 << 20));
  const std::string empty = Make("empty", "");
  Output small = RunTool({"-o", "3", empty});
  Output large = RunTool({"-o", "3", big});
  ASSERT_EQ(0, large.status) << large.err;
  std::vector<unsigned char> zeros(64 << 20, 0);
  EXPECT_EQ(std::to_string(ZlibCrc(zeros, 0, zeros.size())) + " 67108864 " + big + "\n", large.out);
  // 2 * kZetoCrcWindow / 1024 turns two windows into KiB, the unit of maxRssKiB.
  EXPECT_LT(large.maxRssKiB - small.maxRssKiB, static_cast<long>(2 * kZetoCrcWindow / 1024))
      << large.maxRssKiB << " KiB against " << small.maxRssKiB << " KiB";
}

}  // namespace
