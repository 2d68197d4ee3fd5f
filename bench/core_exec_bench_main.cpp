// One VLIBCProcExecl of /bin/true against posix_spawn + waitpid, measured in
// the same run. Prints the median of many runs and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include "lib/core/vlibc_proc.h"

// posix_spawn takes the environment explicitly, so the spawned /bin/true is handed this process's
// own environment.
extern char** environ;

namespace {
constexpr int kRuns = 300;
using Clock = std::chrono::steady_clock;

// For an even count this takes the upper of the two middle values rather than their average: with
// kRuns 300 it returns index 150, the 151st smallest time.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The clock covers the whole call; any nonzero result aborts the benchmark, so a failed launch is
// never recorded as a fast one.
double OneExecl(int flags) {
  auto start = Clock::now();
  if (VLIBCProcExecl("/bin/true", flags, nullptr) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double OneSpawn() {
  char a0[] = "/bin/true";
  char* argv[] = {a0, nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  // A run counts only once the child is reaped and exited with status 0, so every spawn time
  // includes a complete, successful /bin/true.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}
}  // namespace

int main() {
  std::vector<double> execl0, execlDefault, spawn;
  for (int i = 0; i < kRuns; ++i) {  // interleaved, so all see the same machine
    execl0.push_back(OneExecl(0));
    execlDefault.push_back(OneExecl(VLIBC_EXECL_DEFAULT_FLAGS));
    spawn.push_back(OneSpawn());
  }
  const double e0 = Median(execl0), ed = Median(execlDefault), s = Median(spawn);
  printf("run /bin/true and wait (median of %d)\n", kRuns);
  printf("  VLIBCProcExecl flags 0     %8.1f us\n", e0 * 1e6);
  printf("  VLIBCProcExecl flags 0xBB  %8.1f us\n", ed * 1e6);
  printf("  posix_spawn + waitpid      %8.1f us\n", s * 1e6);
  // Above 1 means VLIBCProcExecl took longer than posix_spawn plus waitpid.
  printf("  ratio VLIBCProcExecl(0) / posix_spawn = %.2f\n", e0 / s);
  printf("  ratio VLIBCProcExecl(0xBB) / posix_spawn = %.2f\n", ed / s);
  return 0;
}
