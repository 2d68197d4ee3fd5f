// Throughput of the project's checksum tool ("cksum -o 3") against GNU cksum
// (/usr/bin/cksum, whose CRC differs but which is the baseline for speed),
// both run on the same file in the same run. The file lives on a tmpfs so
// that the disk does not decide the result.
//
//   cksum_bench [SIZE_MIB [ROUNDS]]     defaults: 256 MiB, 5 rounds
//
// Each round runs both programs once (alternating which goes first); the
// best time of each is kept. Prints MiB/s for both and the ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds for one run with standard output discarded; negative on failure.
double TimeRun(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double t0 = Now();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int st;
  waitpid(pid, &st, 0);
  double t = Now() - t0;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::atol(argv[1]) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: cksum_bench [SIZE_MIB [ROUNDS]]\n");
    return 2;
  }
  const std::string ours = ZETO_CKSUM_BIN, gnu = "/usr/bin/cksum";
  struct stat st;
  const char* dir = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string file = std::string(dir) + "/cksum_bench." + std::to_string(getpid());
  {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      std::perror(file.c_str());
      return 1;
    }
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (long i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      if (write(fd, block.data(), 1 << 20) != 1 << 20) {
        std::perror("write");
        close(fd);
        unlink(file.c_str());
        return 1;
      }
    }
    close(fd);
  }
  double bestOurs = 1e30, bestGnu = 1e30;
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    for (int k = 0; k < 2; ++k) {
      bool oursNow = (r + k) % 2 == 0;
      double t = oursNow ? TimeRun({ours, "-o", "3", file}) : TimeRun({gnu, file});
      if (t < 0) {
        std::fprintf(stderr, "cksum_bench: %s failed\n", oursNow ? ours.c_str() : gnu.c_str());
        failed = true;
        break;
      }
      double& best = oursNow ? bestOurs : bestGnu;
      if (t < best) best = t;
    }
  }
  unlink(file.c_str());
  if (failed) return 1;
  double mb = static_cast<double>(mib);
  std::printf("file: %ld MiB on %s, best of %d rounds\n", mib, dir, rounds);
  std::printf("zeto-cksum -o 3 : %8.3f s  %9.1f MiB/s\n", bestOurs, mb / bestOurs);
  std::printf("GNU cksum       : %8.3f s  %9.1f MiB/s\n", bestGnu, mb / bestGnu);
  std::printf("ratio (zeto-cksum throughput / GNU cksum throughput): %.2f\n", bestGnu / bestOurs);
  return 0;
}
