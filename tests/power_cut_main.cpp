// power-cut: the power-cut campaign on the simulated appliance. A normal
// update is killed with SIGKILL after every progress record and at random
// moments of phase P and of the staging, each on a fresh appliance; then a
// second run of the same patch must recover it. Prints a row per point and
// a summary; exit status 0 when every point recovered.
//
//   power-cut [--seed N] [--random-p N] [--random-staging N] [--only LABEL]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/power_cut.h"

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "-" : out;
}

const char* Short(zfix::BootSet s) {
  switch (s) {
    case zfix::BootSet::Old: return "old";
    case zfix::BootSet::New: return "new";
    default: return "neither";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  int randomP = 22, randomStaging = 14;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!strcmp(argv[i], "--seed") && more) seed = strtoull(argv[++i], nullptr, 10);
    else if (!strcmp(argv[i], "--random-p") && more) randomP = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--random-staging") && more) randomStaging = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--only") && more) only = argv[++i];
    else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      printf("usage: power-cut [--seed N] [--random-p N] [--random-staging N] [--only LABEL]\n");
      return 0;
    } else {
      fprintf(stderr, "usage: power-cut [--seed N] [--random-p N] [--random-staging N] [--only LABEL]\n");
      return 64;
    }
  }
  if (geteuid() != 0) {
    fprintf(stderr, "power-cut: must run as root (the simulated appliance needs namespaces and mounts)\n");
    return 1;
  }
  try {
    const powercut::Setup setup = powercut::StandardSetup();
    const powercut::Timeline t = powercut::Calibrate(setup);
    if (t.exitCode != 0) {
      fprintf(stderr, "power-cut: the uninterrupted run ended with %d\n", t.exitCode);
      return 1;
    }
    printf("uninterrupted run: %zu records in %.2f s; seed %llu\n", t.entries.size(), t.entries.back().seconds,
           static_cast<unsigned long long>(seed));
    const auto points = powercut::Plan(t, seed, randomP, randomStaging);
    printf("%-4s %-8s %-20s %-7s %-8s %-4s %-28s %-6s %-8s %-5s %s\n", "#", "area", "point", "left", "boot", "flag",
           "still mounted", "2nd", "2nd boot", "flag", "recovered");
    int tried = 0, killed = 0, recovered = 0;
    std::map<std::string, int> bootAfterKill, flagAfterKill;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!only.empty() && points[i].Label() != only) continue;
      const powercut::Outcome o = powercut::Run(setup, points[i]);
      ++tried;
      killed += o.killed;
      recovered += o.Recovered();
      ++bootAfterKill[Short(o.bootAfterKill)];
      ++flagAfterKill[std::to_string(o.installFlagAfterKill)];
      printf("%-4zu %-8s %-20s %-7s %-8s %-4d %-28s %-6d %-8s %-5d %s\n", i + 1, o.point.area.c_str(),
             o.point.Label().c_str(), o.killed ? o.lastRecord.c_str() : "ended", Short(o.bootAfterKill),
             o.installFlagAfterKill, Join(o.mountedAfterKill).c_str(), o.secondExit, Short(o.bootAfterSecond),
             o.installFlagAfterSecond, o.Recovered() ? "yes" : "NO");
      fflush(stdout);
      if (!o.Recovered()) {
        failures.push_back(o.point.Label() + ": " + o.secondWhy + "; still mounted after the second run: " +
                           Join(o.mountedAfterSecond) + (o.semaphoreTakable ? "" : "; semaphore not takable") +
                           "\n" + o.secondLog);
      }
    }
    printf("\npoints tried %d, killed before the run ended %d, recovered %d, not recovered %d\n", tried, killed,
           recovered, tried - recovered);
    printf("boot partition right after the kill:");
    for (const auto& [k, n] : bootAfterKill) printf(" %s %d", k.c_str(), n);
    printf("\ninstall-flag count right after the kill:");
    for (const auto& [k, n] : flagAfterKill) printf(" %s: %d", k.c_str(), n);
    printf("\n");
    for (const auto& f : failures) printf("\nNOT RECOVERED %s", f.c_str());
    return tried == recovered ? 0 : 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "power-cut: %s\n", e.what());
    return 1;
  }
}
