// update_bench: wall time of a full normal update on the simulated appliance
// against the floor measured in the same run (the mandated waits plus the
// raw tool work alone: copying the images onto the boot partition, one
// "xz -cd" of the system archive, one checksum pass over the images), and
// the peak resident size of the updater.
//
//   update_bench [--runs N]      (needs root)
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/core/shell_quote.h"
#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace {

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Wall time of a shell command line run inside the appliance.
double Timed(zsim::Appliance& sim, const std::string& cmd) {
  const double t0 = Seconds();
  zsim::RunResult r = sim.Run({"/bin/sh", "-c", cmd});
  const double took = Seconds() - t0;
  if (r.exitCode != 0) {
    fprintf(stderr, "update_bench: '%s' failed: %s\n", cmd.c_str(), r.err.c_str());
    exit(1);
  }
  return took;
}

// Whether the process runs the updater binary (its command name).
bool IsUpdater(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char comm[32] = {};
  const bool ok = fgets(comm, sizeof comm, f) != nullptr;
  fclose(f);
  return ok && strcmp(comm, "updater\n") == 0;
}

struct Figures {
  double wall = 0, waits = 0, copy = 0, xz = 0, cksum = 0;
  long peakKiB = -1;
  double Floor() const { return waits + copy + xz + cksum; }
  double Ratio() const { return wall / Floor(); }
};

Figures OneRun() {
  zsim::ApplianceConfig config;
  zfix::Appliance base;
  base.zImageBytes = 2800 * 1024;
  base.rdBytes = 4600 * 1024;
  base.bootPartitionBytes = 48 * zsim::MiB;
  zfix::ApplyBase(config, base);
  zfix::PatchOptions o;
  o.zImageBytes = 3100 * 1024;
  o.rdBytes = 5200 * 1024;
  o.archiveBytes = 12 * zsim::MiB;
  zfix::Patch patch = zfix::AddPatch(config, o);
  zsim::Appliance sim(config);
  Figures f;

  // The raw tool work, each piece once.
  const std::string dir = zfix::kPatchDir;
  std::string images;
  for (const auto& [name, bytes] : patch.bootSet) images += " " + VLIBCShellQuote(dir + "/" + name);
  f.copy = Timed(sim, "mkdir -p /tmp/.bench-boot && mount -t ext2 /dev/zetoboot2 /tmp/.bench-boot && "
                      "mkdir -p /tmp/.bench-boot/bench && cp -f" + images +
                      " /tmp/.bench-boot/bench/ && umount /tmp/.bench-boot");
  Timed(sim, "mount -t ext2 /dev/zetoboot2 /tmp/.bench-boot && rm -rf /tmp/.bench-boot/bench && umount /tmp/.bench-boot");
  f.xz = Timed(sim, "/usr/bin/xz -cd " + VLIBCShellQuote(dir + "/hda1.tgz") + " > /volume1/.bench.tar");
  Timed(sim, "rm -f /volume1/.bench.tar");
  f.cksum = Timed(sim, "/usr/bin/cksum -o 3" + images + " > /dev/null");

  // The update, with the updater's peak resident size sampled as it runs.
  zsim::RunOptions ro;
  ro.cwd = dir;
  const double t0 = Seconds();
  int code = -1;
  {
    zfix::BackgroundRun run(sim, {zfix::kUpdater}, ro);
    while (!run.Done(&code)) {
      // Until it has executed the updater the child is a copy of this
      // process: only the updater itself is measured.
      pid_t pid = run.ProgramPid();
      if (pid > 0 && IsUpdater(pid)) f.peakKiB = std::max(f.peakKiB, zfix::PeakRssKiB(pid));
      usleep(5000);
    }
  }
  f.wall = Seconds() - t0;
  if (code != 0) {
    fprintf(stderr, "update_bench: the update failed with %d\n", code);
    exit(1);
  }
  // Mandated waits: one per verification round, one after a new BIOS.
  int rounds = 0;
  bool bios = false;
  for (const std::string& t : zfix::ProgressTexts(sim)) {
    rounds += t == "P:70";
    bios = bios || t == "P:90";
  }
  rounds += zfix::SyslogCount(sim, "failed to verify images, retry");
  f.waits = 5.0 * rounds + (bios ? 5.0 : 0.0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: update_bench [--runs N]\n");
      return 64;
    }
  }
  if (geteuid() != 0) {
    fprintf(stderr, "update_bench: must run as root\n");
    return 1;
  }
  std::vector<Figures> all;
  printf("%-4s %9s %9s %8s %8s %8s %9s %7s %9s\n", "run", "wall s", "floor s", "waits", "copy", "xz -cd",
         "cksum", "ratio", "peak RSS");
  for (int i = 0; i < runs; ++i) {
    Figures f = OneRun();
    all.push_back(f);
    printf("%-4d %9.3f %9.3f %8.3f %8.3f %8.3f %9.3f %7.4f %6.1f MiB\n", i + 1, f.wall, f.Floor(), f.waits, f.copy,
           f.xz, f.cksum, f.Ratio(), f.peakKiB / 1024.0);
    fflush(stdout);
  }
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.Ratio() < b.Ratio(); });
  const Figures& med = all[all.size() / 2];
  long peak = 0;
  for (const auto& f : all) peak = std::max(peak, f.peakKiB);
  printf("median ratio %.4f (target <= 1.02), peak RSS of updater %.1f MiB (target <= 8 MiB)\n", med.Ratio(),
         peak / 1024.0);
  return 0;
}
