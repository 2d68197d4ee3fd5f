// qualify_bench: how well the cells of `zetosim qualify` overlap. A matrix
// of full updates (every cell pauses 5 s for its verification round and
// does the whole update) runs with -j N; its wall time is set against the
// longest of its cells run alone, times the number of cells, divided by N:
// 1.0 means the cells overlap as if each had a machine of its own. Also
// reports the peak memory of the cells' processes, the peak of the system's
// shared memory (the appliances' tmpfs) above the idle baseline, and the
// loop devices in use.
//
//   qualify_bench [-j N] [--cells 24|48] [--matrix FILE]   (needs root)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/shell_quote.h"
#include "sim/report.h"
#include "sim/sim_util.h"

namespace {

const std::string kBin = ZETO_BIN_DIR;
const std::string kSource = ZETO_SOURCE_DIR;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Read(const std::string& path) {
  std::string s;
  zsim::util::ReadWhole(path, &s);
  return s;
}

// A field of /proc/meminfo or /proc/PID/status, in KiB (-1 when missing).
long Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
}

// The process and its descendants, with their resident sizes summed (KiB).
long TreeRssKiB(pid_t root) {
  std::map<pid_t, pid_t> parent;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
  }
  if (d) closedir(d);
  long total = 0;
  for (const auto& [pid, _] : parent) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += std::max(0L, Field(Read("/proc/" + std::to_string(pid) + "/status"), "VmRSS"));
        break;
      }
    }
  }
  return total;
}

// Loop devices attached now (any owner).
int LoopsInUse() {
  int n = 0;
  DIR* d = opendir("/sys/block");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (std::strncmp(e->d_name, "loop", 4) != 0) continue;
    if (access(("/sys/block/" + std::string(e->d_name) + "/loop/backing_file").c_str(), F_OK) == 0) ++n;
  }
  if (d) closedir(d);
  return n;
}

struct Sampled {
  int status = -1;
  double wall = 0;
  long peakRssKiB = 0, peakShmemKiB = 0;
  int peakLoops = 0;
};

// Runs a command, sampling memory and loop devices every 50 ms.
Sampled RunSampled(const std::vector<std::string>& argv) {
  Sampled s;
  const double t0 = Now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      s.status = st;
      break;
    }
    s.peakRssKiB = std::max(s.peakRssKiB, TreeRssKiB(pid));
    s.peakShmemKiB = std::max(s.peakShmemKiB, Field(Read("/proc/meminfo"), "Shmem"));
    s.peakLoops = std::max(s.peakLoops, LoopsInUse());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  s.wall = Now() - t0;
  return s;
}

// Every cell a full update: releases that pass the ladder, on a running
// system and in the installer environment, with and without eMMC boot and
// dual heads.
std::string FullUpdates(int cells) {
  std::string releases = "\"6.0-7321\", \"7.0-7400\", \"6.5-7350\"";
  if (cells > 24) releases += ", \"6.6-7360\", \"6.7-7370\", \"6.8-7380\"";
  return "[axes]\nreleases = [" + releases +
         "]\nemmc = [false, true]\ndual_head = [false, true]\nnetwork_install = [false, true]\n"
         "[[expect]]\nexit = 0\n";
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 8, cells = 24;
  std::string matrix;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-j" && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (a == "--cells" && i + 1 < argc) cells = std::atoi(argv[++i]);
    else if (a == "--matrix" && i + 1 < argc) matrix = argv[++i];
    else {
      std::printf("usage: qualify_bench [-j N] [--cells 24|48] [--matrix FILE]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "qualify_bench: must run as root\n");
    return 2;
  }
  char tmpl[] = "/tmp/qualify_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  const std::string patch = dir + "/patch", src = kSource + "/sim/examples/patch";
  const std::string build = VLIBCShellQuote(kBin + "/mkpatch") + " build --images " + VLIBCShellQuote(src + "/images") +
                            " --system-tree " + VLIBCShellQuote(src + "/tree") + " --out " + VLIBCShellQuote(patch) +
                            " --set unique=zeto_x86_bx1019p --set majorversion=7 --set minorversion=1"
                            " --set buildphase=0 --set productversion=7.1 --set buildnumber=7500 > /dev/null";
  if (std::system(build.c_str()) != 0) {
    std::fprintf(stderr, "qualify_bench: mkpatch build failed\n");
    return 2;
  }
  if (matrix.empty()) {
    matrix = dir + "/matrix.toml";
    std::ofstream(matrix) << FullUpdates(cells);
  }

  const std::string load = Read("/proc/loadavg");
  const int loopsBefore = LoopsInUse();
  const long shmemBefore = Field(Read("/proc/meminfo"), "Shmem");
  const std::string json = dir + "/all.json";
  const Sampled all = RunSampled({kBin + "/zetosim", "qualify", patch, "--matrix", matrix, "-j", std::to_string(jobs),
                                  "--json", json});
  zsim::QualifyReport r;
  std::string error;
  if (!zsim::ReportFromJson(Read(json), &r, &error) || r.cells.empty()) {
    std::fprintf(stderr, "qualify_bench: the matrix run gave no report (%s)\n", error.c_str());
    return 2;
  }
  const auto longest = std::max_element(r.cells.begin(), r.cells.end(), [](const auto& a, const auto& b) {
    return a.cellSeconds < b.cellSeconds;
  });
  // The longest cell again, alone.
  const int loopsBeforeOne = LoopsInUse();
  const std::string oneJson = dir + "/one.json";
  const Sampled one = RunSampled({kBin + "/zetosim", "qualify", patch, "--matrix", matrix, "-j", "1", "--cell",
                                  longest->name, "--json", oneJson});
  zsim::QualifyReport alone;
  if (!zsim::ReportFromJson(Read(oneJson), &alone, &error) || alone.cells.size() != 1) {
    std::fprintf(stderr, "qualify_bench: the single cell gave no report (%s)\n", error.c_str());
    return 2;
  }
  const double single = alone.cells[0].cellSeconds;
  const double ideal = single * static_cast<double>(r.cells.size()) / jobs;
  const zsim::QualifyCounts n = zsim::CountCells(r);

  std::printf("qualify_bench: %zu cells, -j %d, %u CPUs, load average at the start %.*s\n", r.cells.size(), jobs,
              std::thread::hardware_concurrency(), static_cast<int>(load.find(' ', load.find(' ') + 1)), load.c_str());
  std::printf("  cells as expected:             %zu of %zu\n", n.asExpected + n.unchecked, n.cells);
  std::printf("  the matrix, wall:              %.1f s\n", all.wall);
  std::printf("  its longest cell alone:        %.1f s (%s; %.1f s inside the matrix)\n", single,
              longest->name.c_str(), longest->cellSeconds);
  std::printf("  longest x cells / -j:          %.1f s\n", ideal);
  std::printf("  ratio:                         %.2f (target: at most 1.3)\n", all.wall / ideal);
  std::printf("  peak memory of the cells:      %.0f MiB resident (all processes of the run)\n",
              static_cast<double>(all.peakRssKiB) / 1024);
  std::printf("  peak shared memory (tmpfs):    %.0f MiB above the %.0f MiB before the run\n",
              static_cast<double>(std::max(0L, all.peakShmemKiB - shmemBefore)) / 1024,
              static_cast<double>(shmemBefore) / 1024);
  std::printf("  peak loop devices in use:      %d (%d in use before the run, by anyone)\n", all.peakLoops,
              loopsBefore);
  std::printf("  the single cell alone:         %.0f MiB resident, %d loop devices\n",
              static_cast<double>(one.peakRssKiB) / 1024, one.peakLoops - loopsBeforeOne);
  zsim::util::RemoveTree(dir);
  return 0;
}
