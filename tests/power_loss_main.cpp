// power-loss: the power-loss campaign on the simulated appliance. A normal
// update and an update that ends in a rollback run on recording devices;
// then, for every flush, every progress record, random moments of each
// phase and the end of the run, and for several sets of the writes not yet
// flushed, the devices are rebuilt as the cut left them, checked and
// repaired with fsck, classified, and booted as a new appliance on which
// the same patch runs again. Prints a row per state and the figures;
// exit status 0 when every rerun converged and no state after the success
// record lacks what the run reported done.
//
//   power-loss [--seed N] [--points N] [--subsets N] [--max-states N]
//              [--scenario NAME] [--exposure-subsets N] [--no-exposure]
//              [--real-waits] [--keep DIR] [--only N]
//
// --keep leaves the logs and the last state's images in DIR; --only N tries
// only the state numbered N (as printed) of each run, for a closer look.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/power_loss.h"

namespace {

namespace fs = std::filesystem;

// Command-line settings; the defaults give seed 1, 5 random moments per phase and 2 draws of each
// subset kind per cut.
struct Options {
  std::uint64_t seed = 1;
  int points = 5;         // random moments per phase
  int subsets = 2;        // draws of each subset kind per cut
  int maxStates = 0;      // 0: all
  std::string scenario;   // "": all
  // Random draws per cut in BootExposure; 0 leaves only the in-order and flushed-only models.
  int exposureSubsets = 2;
  // --no-exposure clears it, and RunScenario then skips BootExposure.
  bool exposure = true;
  // --real-waits clears it, so reruns keep the simulator's full waits.
  bool fastWaits = true;
  // Set by --keep: a work directory left in place after exit; empty means a temporary directory
  // removed at the end.
  std::string keep;
  int only = 0;  // only the state of this number (as printed), 0: all
};

// Any value other than Old or New prints as "neither".
const char* Short(zfix::BootSet s) {
  switch (s) {
    case zfix::BootSet::Old: return "old";
    case zfix::BootSet::New: return "new";
    default: return "neither";
  }
}

// One letter per class: c clean, u unclean, r repaired, N not repaired.
char FsckMark(const std::string& fsckClass) {
  // Any class other than the three named ones, including "not repaired", becomes 'N'.
  if (fsckClass == "clean") return 'c';
  if (fsckClass == "unclean") return 'u';
  if (fsckClass == "repaired") return 'r';
  return 'N';
}

// e.g. 1500000 ns gives 1.5.
double Ms(std::int64_t ns) { return ns / 1e6; }

// Same joining rule as the Join in power_loss.cpp, which is file-local there.
std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Totals over all scenarios; a state repeating an earlier key counts again in states and the class
// tallies, while distinct, failures and unrepaired take fresh states only.
struct Tally {
  int states = 0, distinct = 0, converged = 0, errors = 0, afterSuccess = 0, notDurable = 0, network = 0;
  std::map<std::string, int> boot, staging;
  std::map<std::string, std::map<std::string, int>> fsck;       // device -> class -> count
  std::map<std::string, std::map<std::string, int>> fsckCheck;  // device -> what fsck -n said -> count
  std::vector<std::string> failures;
  std::vector<std::string> unrepaired;  // states fsck -p could not repair (the first few)
};

void Usage() {
  fprintf(stderr,
          "usage: power-loss [--seed N] [--points N] [--subsets N] [--max-states N] [--scenario NAME]\n"
          "                  [--exposure-subsets N] [--no-exposure] [--real-waits] [--keep DIR] [--only N]\n");
}

// Each value flag needs a following argument; at the end of argv it falls to the final else and
// fails, as does any unknown argument.
bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    const std::string a = argv[i];
    if (a == "--seed" && more) o->seed = strtoull(argv[++i], nullptr, 10);
    else if (a == "--points" && more) o->points = atoi(argv[++i]);
    else if (a == "--subsets" && more) o->subsets = atoi(argv[++i]);
    else if (a == "--max-states" && more) o->maxStates = atoi(argv[++i]);
    else if (a == "--scenario" && more) o->scenario = argv[++i];
    else if (a == "--exposure-subsets" && more) o->exposureSubsets = atoi(argv[++i]);
    else if (a == "--no-exposure") o->exposure = false;
    else if (a == "--real-waits") o->fastWaits = false;
    else if (a == "--keep" && more) o->keep = argv[++i];
    else if (a == "--only" && more) o->only = atoi(argv[++i]);
    else return false;
  }
  // Negative counts are refused.
  return o->points >= 0 && o->subsets >= 0 && o->maxStates >= 0 && o->exposureSubsets >= 0 && o->only >= 0;
}

// Keeps `max` of the states, drawn from the seed, in their order; those
// after the success record are kept first (they carry the durability check).
std::vector<powerloss::State> Sample(std::vector<powerloss::State> states, int max, std::uint64_t seed,
                                     std::int64_t successNs) {
  // Nothing to drop when max is 0 or already covers every state.
  if (max <= 0 || static_cast<std::size_t>(max) >= states.size()) return states;
  std::vector<std::size_t> late, early;
  for (std::size_t i = 0; i < states.size(); ++i) {
    (successNs && states[i].cut.timeNs >= successNs ? late : early).push_back(i);
  }
  std::mt19937_64 rng(seed);
  std::shuffle(late.begin(), late.end(), rng);
  std::shuffle(early.begin(), early.end(), rng);
  std::vector<std::size_t> pick;
  // Late states take at most a third of max, then early ones fill, then leftover late ones; e.g.
  // max 30 with 20 late and 100 early keeps 10 late and 20 early.
  const std::size_t lateWanted = std::min(late.size(), static_cast<std::size_t>(max) / 3);
  pick.insert(pick.end(), late.begin(), late.begin() + static_cast<std::ptrdiff_t>(lateWanted));
  for (std::size_t i = 0; pick.size() < static_cast<std::size_t>(max) && i < early.size(); ++i) pick.push_back(early[i]);
  for (std::size_t i = lateWanted; pick.size() < static_cast<std::size_t>(max) && i < late.size(); ++i)
    pick.push_back(late[i]);
  // Sorting the indices restores the time order, so printed numbers follow the cuts.
  std::sort(pick.begin(), pick.end());
  std::vector<powerloss::State> out;
  for (std::size_t i : pick) out.push_back(std::move(states[i]));
  return out;
}

void RunScenario(const powerloss::Setup& setup, const powerloss::Scenario& sc, const Options& opt,
                 const std::string& work, Tally* t, bool* ok) {
  printf("\n== %s ==\n", sc.name.c_str());
  // Records into work/<scenario>, where the images and logs of the recorded run stay.
  const powerloss::Recording rec = powerloss::Record(setup, sc, work + "/" + sc.name);
  // The rollback scenario must end with 26 and the normal one with 0; a wrong exit or any
  // violation fails the campaign.
  const int wantExit = sc.failStaging ? 26 : 0;
  printf("recorded run: exit %d in %.0f ms, %zu progress records%s\n", rec.exitCode, Ms(rec.endNs - rec.startNs),
         rec.records.size(), rec.violations.empty() ? "" : (", NOT RIGHT: " + Join(rec.violations, "; ")).c_str());
  if (rec.exitCode != wantExit || !rec.violations.empty()) {
    printf("the recorded run did not end as it must (exit %d wanted)\n", wantExit);
    *ok = false;
  }
  for (const auto& dev : powerloss::Devices()) {
    const zsim::BlockLog& log = rec.logs.at(dev);
    // Requests in [a, b) are those taken during the run; flushes are counted from the operation
    // kinds.
    const std::size_t a = log.OpsUntil(rec.startNs), b = log.OpsUntil(rec.endNs);
    std::size_t flushes = 0;
    for (std::size_t i = a; i < b; ++i) flushes += log.ops()[i].kind == zsim::BlockOp::Kind::Flush;
    printf("  %-10s %6zu requests, %5zu flushes, %9llu bytes written during the run\n", dev.c_str(), b - a, flushes,
           static_cast<unsigned long long>(log.BytesWritten(a, b)));
  }

  const auto cuts = powerloss::Plan(rec, opt.seed, opt.points);
  // Sampling comes after States, so --only N and the printed numbers refer to the sampled list and
  // repeat only with the same --seed, --points, --subsets and --max-states.
  auto states = Sample(powerloss::States(rec, cuts, opt.subsets, opt.seed), opt.maxStates, opt.seed, rec.SuccessNs());
  printf("%zu cuts, %zu states\n", cuts.size(), states.size());
  printf("fsck of boot, factory, md0, volume: c clean, u unclean (no damage once the journal is replayed; fsck -p "
         "replays it or marks the file system clean), r damage repaired by fsck -p, N not repaired by fsck -p\n");
  printf("%-5s %-8s %-22s %-7s %-9s %-8s %-13s %-7s %-5s %s\n", "#", "area", "cut", "kept", "fsck b/f/m/v", "boot",
         "volume", "success", "rerun", "converged");
  // Outcomes by State::Key: a state whose devices hold the same as an earlier one reuses that
  // outcome instead of running Try again.
  std::map<std::string, powerloss::Outcome> done;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // --only skips the other states, but they keep their numbers.
    if (opt.only > 0 && static_cast<int>(i) + 1 != opt.only) continue;
    const powerloss::State& st = states[i];
    const std::string key = st.Key();
    auto it = done.find(key);
    const bool fresh = it == done.end();
    // Every fresh state is tried in the same work/state directory, so only the last one's images
    // remain.
    if (fresh) it = done.emplace(key, powerloss::Try(setup, rec, st, work + "/state", opt.fastWaits)).first;
    const powerloss::Outcome& o = it->second;
    // Needs a success record; when SuccessNs is 0 no state is after success.
    const bool afterSuccess = rec.SuccessNs() && st.cut.timeNs >= rec.SuccessNs();
    ++t->states;
    t->distinct += fresh;
    if (!o.error.empty()) {
      ++t->errors;
      printf("%-5zu %-8s %-22s %-7s ERROR %s\n", i + 1, st.cut.area.c_str(), st.cut.label.c_str(),
             zsim::SurvivorsName(st.survivors), o.error.c_str());
      // An error is added to the failures once per distinct state.
      if (fresh) t->failures.push_back(sc.name + " " + st.cut.label + ": " + o.error);
      continue;
    }
    std::string marks;
    for (const auto& dev : powerloss::Devices()) {
      const std::string c = o.FsckClass(dev);
      marks += FsckMark(c);
      ++t->fsck[dev][c];
      ++t->fsckCheck[dev][o.checkClean.at(dev) ? "clean" : "needs repair"];
    }
    ++t->boot[Short(o.boot)];
    ++t->staging[zfix::StagingName(o.staging)];
    t->network += o.networkInstall;
    t->converged += o.Converged();
    t->afterSuccess += afterSuccess;
    // A late state with gaps in notNew means success was reported without the new state surviving
    // the cut.
    t->notDurable += afterSuccess && !o.notNew.empty();
    printf("%-5zu %-8s %-22s %-7s %-12s %-8s %-13s %-7s %-5d %s%s\n", i + 1, st.cut.area.c_str(),
           st.cut.label.c_str(), zsim::SurvivorsName(st.survivors), marks.c_str(), Short(o.boot),
           zfix::StagingName(o.staging), afterSuccess ? (o.notNew.empty() ? "durable" : "LOST") : "-", o.rerunExit,
           o.Converged() ? "yes" : "NO", fresh ? "" : " (same as an earlier state)");
    // Flushed after each row so that progress shows while long reruns go on.
    fflush(stdout);
    for (const auto& [dev, text] : o.unrepaired) {
      // At most 6 unrepaired reports are kept over the whole campaign, all from fresh states.
      if (fresh && t->unrepaired.size() < 6) {
        t->unrepaired.push_back(sc.name + " " + st.cut.label + " (" + zsim::SurvivorsName(st.survivors) + "), " + dev +
                                ":\n" + text);
      }
    }
    if (fresh && afterSuccess && !o.notNew.empty()) {
      t->failures.push_back(sc.name + " " + st.cut.label + " (" + zsim::SurvivorsName(st.survivors) +
                            "): success reported, but after the cut: " + Join(o.notNew, "; "));
    }
    if (fresh && !o.Converged()) {
      t->failures.push_back(sc.name + " " + st.cut.label + " (" + zsim::SurvivorsName(st.survivors) +
                            "): rerun exit " + std::to_string(o.rerunExit) + ": " + Join(o.violations, "; ") +
                            "\n    boot before the rerun: " + Short(o.boot) + " (" + o.bootWhy + "), volume " +
                            zfix::StagingName(o.staging) + " (" + o.stagingWhy + ")" +
                            (o.rerunExit != 0 ? "\n" + o.rerunLog : ""));
    }
  }

  if (!opt.exposure) return;
  printf("\nboot partition cut after each of its requests during the run (%s):\n", sc.name.c_str());
  // Each model's windows are summed below into total time and bytes.
  for (const auto& e : powerloss::BootExposure(rec, opt.exposureSubsets, opt.seed, work + "/exposure")) {
    std::int64_t ns = 0;
    std::uint64_t boot = 0, all = 0;
    for (const auto& w : e.windows) {
      ns += w.toNs - w.fromNs;
      boot += w.bootBytes;
      all += w.allBytes;
    }
    printf("  %-13s %4d states, %4d neither; %zu window(s), %.1f ms, %llu bytes to the boot partition, %llu to all "
           "devices\n",
           e.model.c_str(), e.cuts, e.neither, e.windows.size(), Ms(ns), static_cast<unsigned long long>(boot),
           static_cast<unsigned long long>(all));
    for (const auto& w : e.windows) {
      printf("      %+9.1f ms .. %+9.1f ms of the run: %.1f ms, %llu bytes to the boot partition, %llu to all devices\n",
             Ms(w.fromNs - rec.startNs), Ms(w.toNs - rec.startNs), Ms(w.toNs - w.fromNs),
             static_cast<unsigned long long>(w.bootBytes), static_cast<unsigned long long>(w.allBytes));
    }
  }
  printf("  progress records:");
  // Each record prints as phase:value@offset from the run start, in ms.
  for (const auto& r : rec.records) printf(" %c:%d@%+.0fms", r.phase, r.value, Ms(r.timeNs - rec.startNs));
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!Parse(argc, argv, &opt)) {
    Usage();
    // 64 for bad arguments; 1 when not root or when the work directory cannot be made.
    return 64;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "power-loss: must run as root (the simulated appliance needs namespaces and mounts)\n");
    return 1;
  }
  std::string work = opt.keep;
  if (work.empty()) {
    // mkdtemp replaces the X's of the template in place, so tmpl then holds the created path.
    std::string tmpl = (fs::temp_directory_path() / "power-loss.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    work = tmpl;
  }
  // Also creates a --keep path that does not exist yet.
  fs::create_directories(work);
  bool ok = true;
  Tally t;
  try {
    const powerloss::Setup setup = powerloss::StandardSetup();
    printf("seed %llu, %d random moments per phase, %d draws per subset kind%s\n",
           static_cast<unsigned long long>(opt.seed), opt.points, opt.subsets,
           opt.fastWaits ? "; reruns with waits shortened tenfold" : "");
    for (const auto& sc : powerloss::Scenarios()) {
      if (opt.scenario.empty() || opt.scenario == sc.name) RunScenario(setup, sc, opt, work, &t, &ok);
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "power-loss: %s\n", e.what());
    ok = false;
  }
  printf("\nstates tried %d (%d distinct), reruns converged %d, not converged %d, could not be tried %d\n", t.states,
         t.distinct, t.converged, t.states - t.converged - t.errors, t.errors);
  printf("boot partition:");
  for (const auto& [k, n] : t.boot) printf(" %s %d", k.c_str(), n);
  printf("\nstaged archive on the volume:");
  for (const auto& [k, n] : t.staging) printf(" %s %d", k.c_str(), n);
  printf("\nfile systems (fsck -n -f; then after fsck -p):\n");
  for (const auto& [dev, classes] : t.fsck) {
    printf("  %-10s", dev.c_str());
    for (const auto& [k, n] : t.fsckCheck[dev]) printf(" %s %d", k.c_str(), n);
    printf(";");
    for (const auto& [k, n] : classes) printf(" %s %d", k.c_str(), n);
    printf("\n");
  }
  printf("reruns in network-install mode: %d\n", t.network);
  printf("states after the success record %d, of which not in the new state (success without durability) %d\n",
         t.afterSuccess, t.notDurable);
  for (const auto& u : t.unrepaired) printf("\nNOT REPAIRED BY FSCK -p %s", u.c_str());
  for (const auto& f : t.failures) printf("\nFAILED %s\n", f.c_str());
  // The temporary work tree, recordings included, is removed unless --keep was given.
  if (opt.keep.empty()) fs::remove_all(work);
  // 0 only when the recorded runs ended as required, no state errored, no late state lacked the
  // new state, and every tried state converged, repeats included.
  return ok && t.errors == 0 && t.notDurable == 0 && t.converged == t.states ? 0 : 1;
}
