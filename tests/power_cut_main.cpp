// power-cut: the power-cut campaign on the simulated appliance. A normal
// update is killed with SIGKILL after every progress record and at random
// moments of phase P and of the staging, each on a fresh appliance; then a
// second run of the same patch must recover the whole appliance. The retry
// scenarios follow: cuts between the move of the archive and its manifest,
// during the backup, and during a retry's own backup step. Prints a row per
// point and a summary; exit status 0 when every point recovered.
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

// Joins with ", " and gives "-" for an empty list, so a table cell is never blank.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "-" : out;
}

const char* Short(zfix::BootSet s) {
  switch (s) {
    case zfix::BootSet::Old: return "old";
    case zfix::BootSet::New: return "new";
    // Every other boot set, Other included, shows as "neither".
    default: return "neither";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  int randomP = 22, randomStaging = 14;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    // An option given as the last argument has no value, so it falls through to the usage error
    // with exit 64 instead of being ignored.
    const bool more = i + 1 < argc;
    // strtoull and atoi give 0 for a non-numeric value, which is then used as is.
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
    // Calibration runs once on the standard setup; a nonzero exit means the normal update itself
    // fails, so no cut could be judged against it.
    const powercut::Timeline t = powercut::Calibrate(setup);
    if (t.exitCode != 0) {
      fprintf(stderr, "power-cut: the uninterrupted run ended with %d\n", t.exitCode);
      return 1;
    }
    printf("uninterrupted run: %zu records in %.2f s; seed %llu\n", t.entries.size(), t.entries.back().seconds,
           static_cast<unsigned long long>(seed));
    const auto points = powercut::Plan(t, seed, randomP, randomStaging);
    struct Item {
      const powercut::Setup* setup;
      std::vector<powercut::KillPoint> cuts;
      std::string label;
    };
    const auto scenarios = powercut::RetryScenarios();
    std::vector<Item> items;
    // Planned points share the one standard setup by pointer; scenario items point into scenarios,
    // which is const and stays unchanged for the whole loop, so those pointers stay valid.
    for (const auto& p : points) items.push_back({&setup, {p}, p.Label()});
    for (const auto& sc : scenarios) {
      std::string label;
      // Cut labels are joined with " / " and the scenario name is added in parentheses, e.g. cuts
      // labelled "after P:60" and "P:10" give "after P:60 / P:10 (name)".
      for (const auto& c : sc.cuts) label += (label.empty() ? "" : " / ") + c.Label();
      items.push_back({&sc.setup, sc.cuts, label + " (" + sc.name + ")"});
    }
    printf("%-4s %-7s %-34s %-7s %-8s %-13s %-5s %-6s %-4s %-22s %-4s %-8s %-5s %s\n", "#", "area", "point", "left",
           "boot", "staged", "hda1", "backup", "flag", "still mounted", "2nd", "2nd boot", "flag", "recovered");
    int tried = 0, killed = 0, recovered = 0;
    std::map<std::string, int> bootAfterKill, flagAfterKill, stagedAfterKill;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      // --only must equal the whole label; skipped items keep their place, so the printed # is the
      // position in the full list.
      if (!only.empty() && item.label != only) continue;
      const powercut::Outcome o = powercut::Run(*item.setup, item.cuts);
      ++tried;
      // The bools add as 0 or 1.
      killed += o.killed;
      recovered += o.Recovered();
      ++bootAfterKill[Short(o.bootAfterKill)];
      ++flagAfterKill[std::to_string(o.installFlagAfterKill)];
      ++stagedAfterKill[zfix::StagingName(o.stagingAfterKill)];
      // Labels over 34 characters become their first 33 plus "~" to fit the column.
      const std::string label = item.label.size() > 34 ? item.label.substr(0, 33) + "~" : item.label;
      printf("%-4zu %-7s %-34s %-7s %-8s %-13s %-5s %-6s %-4d %-22s %-4d %-8s %-5d %s\n", i + 1,
             o.point.area.c_str(), label.c_str(), o.killed ? o.lastRecord.c_str() : "ended", Short(o.bootAfterKill),
             zfix::StagingName(o.stagingAfterKill), o.archiveInPatchAfterKill ? "patch" : "moved",
             o.backupAfterKill ? "yes" : "no", o.installFlagAfterKill, Join(o.mountedAfterKill).c_str(),
             o.secondExit, Short(o.bootAfterSecond), o.installFlagAfterSecond, o.Recovered() ? "yes" : "NO");
      // Flushed right away so each row shows before the next run starts, even when stdout is not a
      // terminal.
      fflush(stdout);
      if (!o.Recovered()) {
        // Failure details are printed only after the table and the summary.
        failures.push_back(item.label + ": " + o.secondWhy + "; still mounted after the second run: " +
                           Join(o.mountedAfterSecond) + (o.semaphoreTakable ? "" : "; semaphore not takable") +
                           "; whole appliance:" + zfix::Describe(o.violations) + "\n" + o.secondLog);
      }
    }
    printf("\npoints tried %d, killed before the run ended %d, recovered %d, not recovered %d\n", tried, killed,
           recovered, tried - recovered);
    printf("boot partition right after the kill:");
    // The maps are ordered by key, so each summary line lists its values in text order, e.g. "new"
    // before "old" and flag count "10" before "2".
    for (const auto& [k, n] : bootAfterKill) printf(" %s %d", k.c_str(), n);
    printf("\nstaged archive right after the kill:");
    for (const auto& [k, n] : stagedAfterKill) printf(" %s %d", k.c_str(), n);
    printf("\ninstall-flag count right after the kill:");
    for (const auto& [k, n] : flagAfterKill) printf(" %s: %d", k.c_str(), n);
    printf("\n");
    for (const auto& f : failures) printf("\nNOT RECOVERED %s", f.c_str());
    // With --only matching no label nothing is tried, and 0 == 0 gives exit 0.
    return tried == recovered ? 0 : 1;
  } catch (const std::exception& e) {
    // Any std::exception leaving the campaign ends it with status 1 and its message.
    fprintf(stderr, "power-cut: %s\n", e.what());
    return 1;
  }
}
