// cksum -o 3 FILE...: for each file the CRC-32 of ISO/IEC 8802-3 in decimal,
// its size in bytes and its name as given, one line per file. Without files
// (or for "-") standard input is read and no name is printed. An unreadable
// file is reported on standard error and makes the exit status 1; the other
// files are still done. Usage errors end with 2; --help prints the usage on
// standard output and ends with 0.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/crc32.h"

namespace {

const char* g_prog = "cksum";

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: %s -o 3 [FILE...]\n"
               "Prints the CRC-32 of ISO/IEC 8802-3 of each FILE in decimal, its size in bytes\n"
               "and its name, one line per file. Without FILE, or for \"-\", standard input\n"
               "is read and no name is printed.\n"
               "Exit status: 0 every file summed, 1 a file could not be read, 2 usage error.\n",
               g_prog);
}

void Usage() {
  PrintUsage(stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    g_prog = slash ? slash + 1 : argv[0];
  }
  bool haveAlgorithm = false;
  opterr = 0;
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "o:", kOptions, nullptr)) != -1) {
    if (opt == 'h') {
      PrintUsage(stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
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
    } else if (optopt != 0) {
      std::fprintf(stderr, "%s: unknown option -%c\n", g_prog, optopt);
      Usage();
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", g_prog, argv[optind - 1]);
      Usage();
    }
  }
  if (!haveAlgorithm) {
    std::fprintf(stderr, "%s: the algorithm must be given as -o 3\n", g_prog);
    Usage();
  }

  int status = 0;
  auto one = [&](const char* name) {
    bool isStdin = name == nullptr || std::strcmp(name, "-") == 0;
    int fd = isStdin ? 0 : open(name, O_RDONLY | O_CLOEXEC);
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    int err = fd < 0 ? errno : ZetoCrc32File(fd, &crc, &size);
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
