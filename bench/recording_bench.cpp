// recording_bench: what recording costs. The power-loss campaign's normal
// update runs alternately on plain loop devices (the baseline) and on
// recording devices (every write and flush of the boot partition, the
// factory partition, the system root partition and the volume logged), on
// fresh appliances, and the medians are set against each other: the whole
// run, and the run without its mandated waits (5 s per verification round
// and after a new BIOS), where the devices' work is.
//
//   recording_bench [--runs N]      (needs root)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/power_loss.h"

namespace {

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Figures {
  double wall = 0, waits = 0, build = 0;
  std::uintmax_t logged = 0;  // bytes of the logs
  double Work() const { return wall - waits; }
};

Figures OneRun(const powerloss::Setup& setup, bool recorded) {
  std::string dir;
  if (recorded) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "recording-bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    dir = tmpl;
  }
  zfix::BootState old;
  zfix::Patch patch;
  const zsim::ApplianceConfig config =
      powerloss::RecordedConfig(setup, powerloss::Scenarios().front(), dir, &old, &patch);
  Figures f;
  {
    const double b0 = Seconds();
    zsim::Appliance sim(config);
    f.build = Seconds() - b0;
    const double t0 = Seconds();
    const int code = zfix::RunUpdater(sim, {}, patch.dir).exitCode;
    f.wall = Seconds() - t0;
    if (code != 0) {
      fprintf(stderr, "recording_bench: the update failed with %d\n", code);
      exit(1);
    }
    int rounds = 0;
    bool bios = false;
    for (const std::string& t : zfix::ProgressTexts(sim)) {
      rounds += t == "P:70";
      bios = bios || t == "P:90";
    }
    f.waits = 5.0 * rounds + (bios ? 5.0 : 0.0);
  }
  if (recorded) {
    for (const auto& dev : powerloss::Devices()) f.logged += std::filesystem::file_size(dir + "/" + dev + ".log");
    std::filesystem::remove_all(dir);
  }
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: recording_bench [--runs N]\n");
      return 64;
    }
  }
  if (geteuid() != 0 || runs < 1) {
    fprintf(stderr, "recording_bench: must run as root, with at least one run\n");
    return 1;
  }
  const powerloss::Setup setup = powerloss::StandardSetup();
  std::vector<double> plainWall, plainWork, recWall, recWork, plainBuild, recBuild;
  printf("%-4s %-9s %9s %9s %9s %9s %12s\n", "run", "devices", "build s", "wall s", "waits s", "work s", "log bytes");
  for (int i = 0; i < runs; ++i) {
    // Alternating, so that a drift of the machine falls on both alike.
    for (bool recorded : {i % 2 == 1, i % 2 == 0}) {
      const Figures f = OneRun(setup, recorded);
      (recorded ? recWall : plainWall).push_back(f.wall);
      (recorded ? recWork : plainWork).push_back(f.Work());
      (recorded ? recBuild : plainBuild).push_back(f.build);
      printf("%-4d %-9s %9.3f %9.3f %9.3f %9.3f %12ju\n", i + 1, recorded ? "recording" : "plain", f.build, f.wall,
             f.waits, f.Work(), f.logged);
      fflush(stdout);
    }
  }
  printf("median ratio recording / plain: whole run %.3f, run without its mandated waits %.3f, building the "
         "appliance %.3f\n",
         Median(recWall) / Median(plainWall), Median(recWork) / Median(plainWork),
         Median(recBuild) / Median(plainBuild));
  return 0;
}
