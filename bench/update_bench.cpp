// update_bench: wall time of a full normal update on the simulated appliance
// against the floor measured in the same run (the mandated waits plus the
// raw tool work alone: copying the images onto the boot partition, one
// "xz -cd" of the system archive, one checksum pass over the images), and
// the peak resident size of the updater. A second ratio sets the wall time
// against the floor plus the rest of the work a normal run must do, each
// piece measured as raw tool work in the same appliance, so that what the
// updater adds of its own shows apart from what its steps cost.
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

struct Figures {
  double wall = 0, waits = 0, copy = 0, xz = 0, cksum = 0;
  // The rest of the work a normal run must do, each piece as raw tool work:
  // the backup of the old images, the verification read from the freshly
  // remounted boot partition (in place of the floor's checksum pass), the
  // System Migration copy with its mount, the staged archive's checksum,
  // the final sync and the shell layer under the command lines that are run
  // through the shell.
  double backup = 0, verify = 0, migration = 0, staged = 0, sync = 0, shells = 0;
  long peakKiB = -1;
  double Floor() const { return waits + copy + xz + cksum; }
  double Ratio() const { return wall / Floor(); }
  double WorkFloor() const { return waits + copy + xz + verify + backup + migration + staged + sync + shells; }
  double WorkRatio() const { return wall / WorkFloor(); }
};

// Command lines of a normal run that go through the shell: the backup's
// mkdir and its four copies, three image copies, three removals, the
// manifest copy and the sync of the install, the System Migration's mkdir,
// mount, removal, mkdir and unmount, the decompression and three moves.
constexpr int kShellLines = 22;

std::string Joined(const std::string& dir, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    out += ' ';
    out += VLIBCShellQuote(dir + "/" + n);
  }
  return out;
}

Figures OneRun() {
  zsim::ApplianceConfig config;
  zfix::Appliance base;
  base.zImageBytes = 2800 * 1024;
  base.rdBytes = 4600 * 1024;
  base.bootPartitionBytes = 48 * zsim::MiB;
  const zfix::BootState old = zfix::ApplyBase(config, base);
  zfix::PatchOptions o;
  o.zImageBytes = 3100 * 1024;
  o.rdBytes = 5200 * 1024;
  o.archiveBytes = 12 * zsim::MiB;
  zfix::Patch patch = zfix::AddPatch(config, o);
  zsim::Appliance sim(config);
  Figures f;

  // The raw tool work, each piece once.
  const std::string dir = zfix::kPatchDir;
  std::vector<std::string> names, oldNames;
  for (const auto& [name, bytes] : patch.bootSet) names.push_back(name);
  for (const auto& [name, bytes] : old.files) oldNames.push_back(name);
  const std::string images = Joined(dir, names);
  f.backup = Timed(sim, "mkdir -p /tmp/.bench-boot /volume1/.bench-bk && "
                        "mount -t ext2 /dev/zetoboot2 /tmp/.bench-boot && cp -f" +
                            Joined("/tmp/.bench-boot", oldNames) +
                            " /volume1/.bench-bk/ && umount /tmp/.bench-boot");
  Timed(sim, "rm -rf /volume1/.bench-bk");
  f.copy = Timed(sim, "mkdir -p /tmp/.bench-boot && mount -t ext2 /dev/zetoboot2 /tmp/.bench-boot && "
                      "mkdir -p /tmp/.bench-boot/bench && cp -f" + images +
                      " /tmp/.bench-boot/bench/ && umount /tmp/.bench-boot");
  Timed(sim, "mount -t ext2 /dev/zetoboot2 /tmp/.bench-boot && rm -rf /tmp/.bench-boot/bench && umount /tmp/.bench-boot");
  f.xz = Timed(sim, "/usr/bin/xz -cd " + VLIBCShellQuote(dir + "/hda1.tgz") + " > /volume1/.bench.tar");
  Timed(sim, "rm -f /volume1/.bench.tar");
  f.cksum = Timed(sim, "/usr/bin/cksum -o 3" + images + " > /dev/null");
  f.sync = Timed(sim, "/bin/sync");
  const std::string loop = "i=0; while [ $i -lt " + std::to_string(kShellLines) + " ]; do ";
  f.shells = Timed(sim, loop + "/bin/sh -c /bin/true; i=$((i+1)); done") -
             Timed(sim, loop + "/bin/true; i=$((i+1)); done");

  // The update, with the updater's peak resident size sampled as it runs.
  zsim::RunOptions ro;
  ro.cwd = dir;
  const double t0 = Seconds();
  int code = -1;
  {
    zfix::BackgroundRun run(sim, {zfix::kUpdater}, ro);
    pid_t updater = -1;
    while (!run.Done(&code)) {
      // Until it has executed the updater the child is a copy of this
      // process: only the updater itself is measured. Once found, only its
      // own status is read, so the sampling costs the run next to nothing.
      if (updater < 0) {
        pid_t pid = run.ProgramPid();
        if (pid > 0 && zfix::ProcComm(pid) == "updater") updater = pid;
      }
      if (updater > 0) f.peakKiB = std::max(f.peakKiB, zfix::PeakRssKiB(updater));
      usleep(updater > 0 ? 5000 : 1000);
    }
  }
  f.wall = Seconds() - t0;
  if (code != 0) {
    fprintf(stderr, "update_bench: the update failed with %d\n", code);
    exit(1);
  }
  // The pieces that need the run's results: the new images on the boot
  // partition and the staged archive.
  f.verify = Timed(sim, "mount -t ext2 /dev/zetoboot2 /tmp/.bench-boot && /usr/bin/cksum -o 3" +
                            Joined("/tmp/.bench-boot", names) + " > /dev/null && umount /tmp/.bench-boot");
  f.migration = Timed(sim, "mkdir -p /tmp/.bench-root && mount -t ext2 /dev/md0 /tmp/.bench-root && "
                           "mkdir -p /tmp/.bench-root/bench && cp -f" +
                               Joined(dir, patch.migrationFiles) +
                               " /tmp/.bench-root/bench/ && umount /tmp/.bench-root");
  Timed(sim, "mount -t ext2 /dev/md0 /tmp/.bench-root && rm -rf /tmp/.bench-root/bench && umount /tmp/.bench-root");
  f.staged = Timed(sim, "/usr/bin/cksum -o 3 /volume1/ZetoUpgrade.tar* > /dev/null");

  // Mandated waits: one per verification round, one after a new BIOS.
  int rounds = 0;
  bool bios = false;
  for (const std::string& t : zfix::ProgressTexts(sim)) {
    rounds += t == "P:70";
    bios = bios || t == "P:90";
  }
  rounds += zfix::SyslogCount(sim, "failed to verify images, retry");
  f.waits = 5.0 * rounds + (bios ? 5.0 : 0.0);
  f.verify *= rounds;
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
  printf("%-4s %9s %9s %8s %8s %8s %9s %7s %9s | %7s %7s %7s %7s %7s %7s %9s %7s\n", "run", "wall s", "floor s",
         "waits", "copy", "xz -cd", "cksum", "ratio", "peak RSS", "backup", "verify", "migrate", "staged", "sync",
         "shells", "work s", "ratio");
  for (int i = 0; i < runs; ++i) {
    Figures f = OneRun();
    all.push_back(f);
    printf("%-4d %9.3f %9.3f %8.3f %8.3f %8.3f %9.3f %7.4f %5.1f MiB | %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %9.3f %7.4f\n",
           i + 1, f.wall, f.Floor(), f.waits, f.copy, f.xz, f.cksum, f.Ratio(), f.peakKiB / 1024.0, f.backup, f.verify,
           f.migration, f.staged, f.sync, f.shells, f.WorkFloor(), f.WorkRatio());
    fflush(stdout);
  }
  auto median = [&](double (Figures::*ratio)() const) {
    std::vector<double> r;
    for (const auto& f : all) r.push_back((f.*ratio)());
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
  };
  long peak = 0;
  for (const auto& f : all) peak = std::max(peak, f.peakKiB);
  printf("median ratio %.4f against the floor (target <= 1.02), peak RSS of updater %.1f MiB (target <= 8 MiB)\n",
         median(&Figures::Ratio), peak / 1024.0);
  printf("median ratio %.4f against the floor plus the rest of the run's required work (right-hand columns)\n",
         median(&Figures::WorkRatio));
  return 0;
}
