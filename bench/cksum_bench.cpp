// Throughput of the project's checksum tool ("cksum -o 3") against two
// baselines run on the same file in the same run: the read floor (dd with
// 1 MiB blocks to /dev/null, the cost of only getting the bytes) and GNU
// cksum (/usr/bin/cksum, whose CRC differs but which is the baseline for
// speed). The file lives on a tmpfs so that the disk does not decide the
// result.
//
//   cksum_bench [SIZE_MIB [ROUNDS]]     defaults: 256 MiB, 11 rounds
//
// After one warm-up round, each round runs the three programs once, each
// round in another order; the medians are compared. Also prints the peak
// resident memory of the checksum tool.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/crc32.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double seconds = -1;  // negative on failure
  long maxRssKiB = 0;
};

// One run with standard output discarded.
Run TimeRun(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run run;
  double t0 = Now();
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int st;
  rusage ru{};
  if (wait4(pid, &st, 0, &ru) != pid) return run;
  double t = Now() - t0;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    run.seconds = t;
    run.maxRssKiB = ru.ru_maxrss;
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool WriteRandomFile(const std::string& file, long mib) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(file.c_str());
    return false;
  }
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  for (long i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    if (write(fd, block.data(), 1 << 20) != 1 << 20) {
      std::perror("write");
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  if (argc > 3 || mib <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: cksum_bench [SIZE_MIB [ROUNDS]]\n");
    return 2;
  }
  struct stat st;
  const char* dir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  const std::string file = std::string(dir) + "/cksum_bench." + std::to_string(getpid());
  if (!WriteRandomFile(file, mib)) {
    unlink(file.c_str());
    return 1;
  }

  struct Program {
    const char* label;
    std::vector<std::string> argv;
    std::vector<double> times;
    long maxRssKiB = 0;
  } programs[] = {
      {"read floor (dd bs=1M)", {"/usr/bin/dd", "if=" + file, "of=/dev/null", "bs=1M", "status=none"}, {}},
      {"zeto-cksum -o 3", {ZETO_CKSUM_BIN, "-o", "3", file}, {}},
      {"GNU cksum", {"/usr/bin/cksum", file}, {}},
  };
  constexpr int kPrograms = 3;
  bool failed = false;
  for (int r = -1; r < rounds && !failed; ++r) {
    for (int k = 0; k < kPrograms && !failed; ++k) {
      Program& p = programs[(k + (r < 0 ? 0 : r)) % kPrograms];
      Run run = TimeRun(p.argv);
      if (run.seconds < 0) {
        std::fprintf(stderr, "cksum_bench: %s failed\n", p.argv[0].c_str());
        failed = true;
        break;
      }
      if (r < 0) continue;  // warm-up
      p.times.push_back(run.seconds);
      p.maxRssKiB = std::max(p.maxRssKiB, run.maxRssKiB);
    }
  }
  unlink(file.c_str());
  if (failed) return 1;

  const double floor = Median(programs[0].times), ours = Median(programs[1].times),
               gnu = Median(programs[2].times);
  std::printf("file: %ld MiB on %s, medians of %d rounds; CRC library: %s, window %zu MiB\n", mib, dir, rounds,
              ZetoCrc32Library(), kZetoCrcWindow >> 20);
  for (const Program& p : programs) {
    double m = Median(p.times);
    std::printf("%-22s: %8.1f ms %9.1f MiB/s  peak RSS %6ld KiB\n", p.label, m * 1e3,
                static_cast<double>(mib) / m, p.maxRssKiB);
  }
  std::printf("zeto-cksum / read floor: %.2f (target: at most 1.15)\n", ours / floor);
  std::printf("zeto-cksum / GNU cksum : %.2f\n", ours / gnu);
  return 0;
}
