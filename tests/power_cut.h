// Power-cut injection on the simulated appliance: a normal update killed
// with SIGKILL (the updater and every process it started) at a chosen
// point, what the kill leaves behind, and whether a later, uninterrupted
// run of the same patch recovers the whole appliance (boot set, staged
// archive and its manifest, image backup, BIOS ROM, patch directory,
// mounts, lock and install-flag count). A scenario may cut several runs in
// a row before the last one, e.g. a retry killed during its own backup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/appliance_check.h"
#include "tests/patch_fixture.h"

namespace powercut {

// Where a run is killed.
struct KillPoint {
  enum class Kind {
    AfterRecord,  // right after the occurrence-th record `record` was written and unlocked
    AfterDelay,   // `delaySeconds` after the occurrence-th record `record` was seen
    AtExec,       // when the program `exec` names starts (see below)
  };
  Kind kind = Kind::AfterRecord;
  std::string record;  // "P:30"
  int occurrence = 1;
  double delaySeconds = 0;
  std::string area;  // "record", "phase P", "staging", "retry": how the point was chosen
  // AtExec: "<command name> <text in its command line> <n>": the n-th such
  // program of the appliance is stopped before it runs, and the run is cut
  // there ("cp zetob@ckup 2": during the backup, after its first copy).
  std::string exec;

  std::string Label() const;
};

// The progress records of an uninterrupted run, with their times.
struct Timeline {
  struct Entry {
    std::string record;  // "P:30"
    int occurrence = 1;
    double seconds = 0;  // since the first record
  };
  std::vector<Entry> entries;
  int exitCode = -1;
};

struct Outcome {
  std::vector<KillPoint> cuts;  // the runs cut, in order; the last is `point`
  KillPoint point;
  bool killed = false;        // false: the last cut run ended before its point came
  std::string lastRecord;     // the progress record the killed run left
  zfix::BootSet bootAfterKill = zfix::BootSet::Other;
  std::string bootWhy;        // why it is neither set
  zfix::Staging stagingAfterKill = zfix::Staging::Absent;
  bool archiveInPatchAfterKill = false;  // "hda1.tgz" still in the patch directory
  bool backupAfterKill = false;          // "zetob@ckup" on the volume
  bool semaphoreTakable = false;
  int installFlagAfterKill = 0;
  std::vector<std::string> mountedAfterKill;  // mount points of the killed run still mounted
  int secondExit = -1;        // the uninterrupted run after the cuts
  zfix::BootSet bootAfterSecond = zfix::BootSet::Other;
  std::string secondWhy;
  std::vector<std::string> mountedAfterSecond;
  bool semaphoreFreeAfterSecond = false;
  int installFlagAfterSecond = 0;
  // What the whole appliance breaks after that run (its install-flag count
  // must be what the cuts left).
  std::vector<std::string> violations;
  std::string secondLog;  // the second run's syslog, when it did not recover

  bool Recovered() const {
    return semaphoreTakable && secondExit == 0 && bootAfterSecond == zfix::BootSet::New &&
           mountedAfterSecond.empty() && semaphoreFreeAfterSecond && violations.empty();
  }
};

// The appliance and patch every point starts from.
struct Setup {
  zfix::Appliance base;
  zfix::PatchOptions patch;
};
// The system archive is decompressed (the volume has room).
Setup StandardSetup();
// The patch's size keys are all 0: the archive is moved to the volume.
Setup MoveSetup();

// One uninterrupted run of the setup.
Timeline Calibrate(const Setup& setup);

// The points of a campaign: one after every record of the timeline, then
// `randomP` moments during phase P and `randomStaging` during the
// post-action's staging, each drawn (from `seed`) as an interval between
// two successive records and a moment inside it.
std::vector<KillPoint> Plan(const Timeline& timeline, std::uint64_t seed, int randomP, int randomStaging);

// Runs the setup on a fresh appliance, kills it at the point, checks, and
// runs the same patch again.
Outcome Run(const Setup& setup, const KillPoint& point);
// The same with several runs cut in a row, each at its point.
Outcome Run(const Setup& setup, const std::vector<KillPoint>& cuts);

// One run of the patch in the appliance, killed at the point (the updater
// and everything it started). true when it was killed before it ended.
bool Cut(zsim::Appliance& sim, const zfix::Patch& patch, const KillPoint& point);

// Cuts that matter for a retry, beyond the progress records: between the
// move of the archive and its manifest, during the backup, and during the
// backup step of a retry after a cut in the install.
struct Scenario {
  std::string name;
  Setup setup;
  std::vector<KillPoint> cuts;
};
std::vector<Scenario> RetryScenarios();

}  // namespace powercut
