// A small program run inside the simulated appliance by the simulator's own
// tests: it uses the BIOS device and the progress file the way the updater
// does, so that the preload library is exercised in a separate program.
//
//   zsim-probe bios-query              prints the model query's answer
//   zsim-probe bios-command CODE       sends a command record, prints the answer
//   zsim-probe progress TEXT...        writes each TEXT at the head of
//                                      /tmp/update.progress under an exclusive
//                                      flock, released with flock(LOCK_UN)
//   zsim-probe progress-close TEXT...  the same, the lock released by fclose
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct Record {
  std::int64_t command;
  std::int64_t length;
  char data[128];
};
static_assert(sizeof(Record) == 144);

int WriteHead(const char* text, bool explicitUnlock) {
  // Like the updater: an existing file is updated in place, a missing one
  // created write-only.
  FILE* f = std::fopen("/tmp/update.progress", "r+");
  if (!f) f = std::fopen("/tmp/update.progress", "w");
  if (!f) return 1;
  if (flock(fileno(f), LOCK_EX | LOCK_NB) != 0) {
    std::fclose(f);
    return 1;
  }
  std::fwrite(text, 1, std::strlen(text), f);
  std::fflush(f);
  if (explicitUnlock) flock(fileno(f), LOCK_UN);
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string_view cmd = argv[1];
  if (cmd == "bios-query" || cmd == "bios-command") {
    int fd = open("/dev/zetobios", O_RDWR);
    if (fd < 0) {
      std::perror("open /dev/zetobios");
      return 1;
    }
    int r;
    if (cmd == "bios-query") {
      r = ioctl(fd, 0xC0044BDAUL, nullptr);
    } else {
      if (argc < 3) return 2;
      Record rec{};
      rec.command = std::strtoll(argv[2], nullptr, 0);
      r = ioctl(fd, 0xC0904B01UL, &rec);
    }
    std::printf("%d\n", r);
    close(fd);
    return 0;
  }
  if (cmd == "progress" || cmd == "progress-close") {
    int rc = 0;
    for (int i = 2; i < argc; ++i) rc |= WriteHead(argv[i], cmd == "progress");
    return rc;
  }
  return 2;
}
