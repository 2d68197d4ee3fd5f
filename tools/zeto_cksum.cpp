// cksum -o 3 FILE...: for each file the CRC-32 of ISO/IEC 8802-3 in decimal,
// its size in bytes and its name as given, one line per file. Without files
// (or for "-") standard input is read and no name is printed. An unreadable
// file is reported on standard error and makes the exit status 1; the other
// files are still done. Usage errors end with 2.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tools/crc32_fast.h"

namespace {

constexpr std::size_t kBufferSize = 128 << 10;  // stays in the cache between read and sum
const char* g_prog = "cksum";

void Usage() {
  std::fprintf(stderr, "usage: %s -o 3 [FILE...]\n", g_prog);
  std::exit(2);
}

// 0 on success; errno of the failure otherwise.
int Sum(int fd, unsigned char* buf, std::uint32_t* crc, std::uint64_t* size) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint32_t c = 0;
  std::uint64_t n = 0;
  for (;;) {
    ssize_t r = read(fd, buf, kBufferSize);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    c = ZetoCrc32(c, buf, static_cast<std::size_t>(r));
    n += static_cast<std::uint64_t>(r);
  }
  *crc = c;
  *size = n;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    g_prog = slash ? slash + 1 : argv[0];
  }
  bool haveAlgorithm = false;
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "o:")) != -1) {
    if (opt == 'o') {
      if (std::strcmp(optarg, "3") != 0) {
        std::fprintf(stderr, "%s: unsupported algorithm -o %s (only -o 3, the CRC-32 of ISO/IEC 8802-3)\n",
                     g_prog, optarg);
        return 2;
      }
      haveAlgorithm = true;
    } else if (optopt == 'o') {
      std::fprintf(stderr, "%s: option -o needs an argument\n", g_prog);
      Usage();
    } else {
      std::fprintf(stderr, "%s: unknown option -%c\n", g_prog, optopt);
      Usage();
    }
  }
  if (!haveAlgorithm) {
    std::fprintf(stderr, "%s: the algorithm must be given as -o 3\n", g_prog);
    Usage();
  }

  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBufferSize]);
  if (!buf) {
    std::fprintf(stderr, "%s: out of memory\n", g_prog);
    return 1;
  }
  int status = 0;
  auto one = [&](const char* name) {
    bool isStdin = name == nullptr || std::strcmp(name, "-") == 0;
    int fd = isStdin ? 0 : open(name, O_RDONLY | O_CLOEXEC);
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    int err = fd < 0 ? errno : Sum(fd, buf.get(), &crc, &size);
    if (fd > 0) close(fd);
    if (err != 0) {
      std::fprintf(stderr, "%s: %s: %s\n", g_prog, isStdin ? "standard input" : name, std::strerror(err));
      status = 1;
      return;
    }
    if (name == nullptr)
      std::printf("%" PRIu32 " %" PRIu64 "\n", crc, size);
    else
      std::printf("%" PRIu32 " %" PRIu64 " %s\n", crc, size, name);
  };
  if (optind >= argc) one(nullptr);
  for (int i = optind; i < argc; ++i) one(argv[i]);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: write error: %s\n", g_prog, std::strerror(errno));
    return 1;
  }
  return status;
}
