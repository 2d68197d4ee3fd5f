/*
 * Calibrate times one uninterrupted run, Plan turns that timeline into kill points, and Run builds
 * a fresh appliance, hands each cut to Cut in order, records what the last kill left, then runs
 * the patch again without a cut and gathers the recovery checks. Cut steers the stop through the
 * simulator's state files (stop-at record, stop-at exec, stopped marker) and polls the running
 * updater until its point comes.
 */
#include "tests/power_cut.h"

#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "boot/boot_lock.h"
#include "sim/interpose.h"
#include "sim/sim.h"

namespace powercut {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the phase letter, a colon and the value, e.g. phase 'P' with value 30 gives "P:30", the
// form kill points and timeline entries use.
std::string Text(const zsim::ProgressRecord& r) { return std::string(1, r.phase) + ":" + std::to_string(r.value); }

// The records written so far, as texts with their times.
std::vector<std::pair<std::string, std::int64_t>> Records(zsim::Appliance& sim) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& r : sim.ProgressRecords()) {
    // Records with phase 0 are left out; the rest keep the simulator's nanosecond time.
    if (r.phase != 0) out.emplace_back(Text(r), r.timeNs);
  }
  return out;
}

int CountOf(const std::vector<std::pair<std::string, std::int64_t>>& records, const std::string& record) {
  int n = 0;
  // Each exact text match adds one, so "P:30" written twice counts 2.
  for (const auto& [t, ns] : records) n += t == record;
  return n;
}

// Takes and gives back the boot semaphore without waiting.
bool SemaphoreTakable() {
  const int id = semget(ZETO_BOOT_SEM_KEY, 1, 0);
  if (id < 0) return true;  // never created: the first taker creates it free
  // IPC_NOWAIT makes a held semaphore fail at once instead of blocking the check; SEM_UNDO has the
  // kernel give the unit back if this process dies between the two operations.
  sembuf down{0, -1, static_cast<short>(IPC_NOWAIT | SEM_UNDO)};
  if (semop(id, &down, 1) != 0) return false;
  sembuf up{0, 1, SEM_UNDO};
  return semop(id, &up, 1) == 0;
}

std::vector<std::string> Mounted(zsim::Appliance& sim) {
  std::vector<std::string> out;
  for (const char* m : {"/tmp/bootmnt", "/tmpRoot"}) {
    if (auto dev = sim.MountedAt(m)) out.push_back(std::string(m) + " (" + dev->device + ")");
  }
  return out;
}

}  // namespace

std::string KillPoint::Label() const {
  // AtExec gives "at start of " plus the exec text, AfterRecord gives e.g. "after P:30", with "#2"
  // for a second occurrence, and AfterDelay gives e.g. "P:30#2 +1.500s", the delay at three
  // decimals.
  if (kind == Kind::AtExec) return "at start of " + exec;
  std::ostringstream s;
  s << (kind == Kind::AfterRecord ? "after " : "");
  s << record;
  if (occurrence > 1) s << "#" << occurrence;
  if (kind == Kind::AfterDelay) {
    s.setf(std::ios::fixed);
    s.precision(3);
    s << " +" << delaySeconds << "s";
  }
  return s.str();
}

Setup StandardSetup() {
  Setup s;
  s.patch.archiveBytes = 2 * zsim::MiB;
  s.patch.bootLoader = true;  // GRUB 4 over 3: the factory partition is upgraded too
  return s;
}

Setup MoveSetup() {
  Setup s = StandardSetup();
  for (const char* key : {"extractsize", "packageextractsize", "indexdbextractsize", "zetohdpackimgextractsize"}) {
    s.patch.version[key].assign(1, '0');  // not = "0": GCC 12 at -O3 reports a false overlapping copy
  }
  return s;
}

std::vector<Scenario> RetryScenarios() {
  using K = KillPoint::Kind;
  auto at = [](const std::string& exec) {
    KillPoint p;
    p.kind = K::AtExec;
    p.exec = exec;
    p.area = "retry";
    return p;
  };
  KillPoint installed{K::AfterRecord, "P:60", 1, 0, "retry"};
  // A scenario's cuts run one after another on the same appliance, e.g. the third cuts the first
  // run after P:60 and then cuts the retry at the first cksum of the backup.
  return {
      {"between the move of the archive and its manifest", MoveSetup(), {at("cksum ZetoUpgrade.tar.gz 1")}},
      {"during the backup", StandardSetup(), {at("cp zetob@ckup 2")}},
      {"a retry of an install cut short, cut during its backup step", StandardSetup(),
       {installed, at("cksum zetob@ckup 1")}},
      {"a retry after a cut between move and manifest, cut at its own start", MoveSetup(),
       {at("cksum ZetoUpgrade.tar.gz 1"), KillPoint{K::AfterRecord, "P:10", 1, 0, "retry"}}},
  };
}

Timeline Calibrate(const Setup& setup) {
  zsim::ApplianceConfig config;
  zfix::ApplyBase(config, setup.base);
  zfix::Patch patch = zfix::AddPatch(config, setup.patch);
  zsim::Appliance sim(config);
  Timeline t;
  t.exitCode = zfix::RunUpdater(sim, {}, patch.dir).exitCode;
  std::map<std::string, int> seen;
  const auto records = Records(sim);
  for (const auto& [text, ns] : records) {
    // seen counts repeats per text, so records P:0, C:0, P:0 get occurrences 1, 1, 2; seconds are
    // measured from the first record, so the first entry has 0.
    t.entries.push_back({text, ++seen[text], (ns - records.front().second) / 1e9});
  }
  return t;
}

std::vector<KillPoint> Plan(const Timeline& timeline, std::uint64_t seed, int randomP, int randomStaging) {
  std::vector<KillPoint> points;
  for (const auto& e : timeline.entries) {
    points.push_back({KillPoint::Kind::AfterRecord, e.record, e.occurrence, 0, "record"});
  }
  // The intervals between successive records of an area.
  auto intervals = [&](const std::string& from, const std::string& to) {
    std::vector<std::size_t> out;  // index of the interval's first record
    bool in = false;
    // Collection starts at the first entry equal to from and stops after pushing the interval
    // whose end equals to; with no from it returns nothing, and with no to it runs to the last
    // interval.
    for (std::size_t i = 0; i + 1 < timeline.entries.size(); ++i) {
      if (timeline.entries[i].record == from) in = true;
      if (in) out.push_back(i);
      if (timeline.entries[i + 1].record == to) break;
    }
    return out;
  };
  std::mt19937_64 rng(seed);
  auto draw = [&](const std::vector<std::size_t>& in, int n, const char* area) {
    if (in.empty()) return;
    for (int k = 0; k < n; ++k) {
      // The interval is drawn uniformly, with replacement, then a delay uniform in [0, span); e.g.
      // records at 2.0 s and 5.0 s allow any delay below 3.0 s after the first.
      const std::size_t i = in[std::uniform_int_distribution<std::size_t>(0, in.size() - 1)(rng)];
      const auto& a = timeline.entries[i];
      const double span = timeline.entries[i + 1].seconds - a.seconds;
      const double delay = std::uniform_real_distribution<double>(0, span)(rng);
      points.push_back({KillPoint::Kind::AfterDelay, a.record, a.occurrence, delay, area});
    }
  };
  draw(intervals("P:0", "P:100"), randomP, "phase P");
  draw(intervals("C:0", "C:100"), randomStaging, "staging");
  return points;
}

bool Cut(zsim::Appliance& sim, const zfix::Patch& patch, const KillPoint& point) {
  // Stop files left by an earlier cut are cleared so they cannot stop this run at the wrong place.
  zsim::RemoveAll(zsim::state::kStopAt);
  zsim::RemoveAll(zsim::state::kStopExec);
  zsim::RemoveAll(zsim::state::kStopExecCount);
  zsim::RemoveAll(zsim::state::kStopped);
  if (point.kind == KillPoint::Kind::AfterRecord) {
    // Written as e.g. "P:30: 1" for the first occurrence.
    zsim::WriteFile(zsim::state::kStopAt, point.record + ": " + std::to_string(point.occurrence) + "\n");
  } else if (point.kind == KillPoint::Kind::AtExec) {
    zsim::WriteFile(zsim::state::kStopExec, point.exec + "\n");
  }
  // Records from earlier cuts on this appliance are counted here and later erased, so AfterDelay
  // counts only this run's records.
  const std::size_t recordsBefore = Records(sim).size();
  zsim::RunOptions options;
  options.cwd = patch.dir;
  options.timeoutSeconds = 120;
  bool killed = false;
  {
    zfix::BackgroundRun run(sim, {patch.dir + "/updater"}, options);
    pid_t pid = -1;
    const auto start = Clock::now();
    std::optional<Clock::time_point> killAt;
    int code = -1;
    while (!run.Done(&code)) {
      if (pid < 0) pid = run.ProgramPid();
      if (pid > 0) {
        if (point.kind == KillPoint::Kind::AfterRecord) {
          // State 'T' is a stopped process, which for this kind is the simulator's stop right
          // after the record.
          if (zfix::ProcState(pid) == 'T') break;
        } else if (point.kind == KillPoint::Kind::AtExec) {
          if (zsim::Exists(zsim::state::kStopped)) break;
        } else if (!killAt) {
          auto records = Records(sim);
          records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(recordsBefore));
          // The delay is armed once, when a poll first sees this run's occurrence-th matching
          // record, so the cut can land up to one poll later.
          if (CountOf(records, point.record) >= point.occurrence) {
            killAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(point.delaySeconds));
          }
        } else if (Clock::now() >= *killAt) {
          break;
        }
      }
      if (Clock::now() - start > std::chrono::seconds(120)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!run.Done(&code) && pid > 0) {
      // The cut: the updater and everything it started, at once.
      kill(-pid, SIGKILL);
      // The negative pid signals the updater's process group; the program is also signalled by its
      // own pid.
      kill(pid, SIGKILL);
      // The stopped marker holds the pid of the program held back at exec, which is killed by pid
      // as well.
      if (auto stopped = zsim::ReadFile(zsim::state::kStopped)) {
        const pid_t child = static_cast<pid_t>(strtol(stopped->c_str(), nullptr, 10));
        if (child > 0) kill(child, SIGKILL);
      }
      killed = true;
    }
    run.Wait();
  }
  // Removed so the next run, the recovery run included, is not stopped.
  zsim::RemoveAll(zsim::state::kStopAt);
  zsim::RemoveAll(zsim::state::kStopExec);
  return killed;
}

Outcome Run(const Setup& setup, const KillPoint& point) { return Run(setup, std::vector<KillPoint>{point}); }

Outcome Run(const Setup& setup, const std::vector<KillPoint>& cuts) {
  Outcome o;
  o.cuts = cuts;
  o.point = cuts.back();
  zsim::ApplianceConfig config;
  zfix::BootState old = zfix::ApplyBase(config, setup.base);
  zfix::Patch patch = zfix::AddPatch(config, setup.patch);
  zsim::Appliance sim(config);

  // All cuts share one appliance, so each run sees what earlier kills left; killed ends up
  // reporting only the last cut.
  for (const KillPoint& cut : cuts) o.killed = Cut(sim, patch, cut);

  o.lastRecord = zfix::LastProgress(sim);
  o.bootAfterKill = zfix::ClassifyBoot(sim, old, patch, &o.bootWhy);
  o.stagingAfterKill = zfix::ClassifyStaging();
  o.archiveInPatchAfterKill = zsim::Exists(patch.dir + "/hda1.tgz");
  o.backupAfterKill = zsim::Exists(zfix::kBackupDir);
  o.semaphoreTakable = SemaphoreTakable();
  o.installFlagAfterKill = sim.InstallFlagCount();
  o.mountedAfterKill = Mounted(sim);

  const std::size_t logFrom = sim.SyslogTexts().size();
  zsim::RunOptions again;
  again.timeoutSeconds = 120;
  again.env["ZSIM_SLEEP_DIVISOR"] = "10";  // the recovery does not hang on the mandated waits
  o.secondExit = zfix::RunUpdater(sim, {}, patch.dir, again).exitCode;
  o.bootAfterSecond = zfix::ClassifyBoot(sim, old, patch, &o.secondWhy);
  o.mountedAfterSecond = Mounted(sim);
  const int sem = zfix::BootSemValue();
  o.semaphoreFreeAfterSecond = sem == 1 || sem == -1;
  o.installFlagAfterSecond = sim.InstallFlagCount();
  zfix::WholeExpect expect;
  // The whole-appliance check then expects the install-flag count the cuts left, not that of an
  // appliance never cut.
  expect.installFlagCount = o.installFlagAfterKill;
  o.violations = zfix::WholeApplianceViolations(sim, old, patch, o.secondExit, expect);
  if (!o.Recovered()) {
    const auto log = sim.SyslogTexts();
    for (std::size_t i = logFrom; i < log.size(); ++i) o.secondLog += log[i] + "\n";
  }
  return o;
}

}  // namespace powercut
