// Power-cut injection on the simulated appliance: a normal update killed
// with SIGKILL (the updater and every process it started) at a chosen
// point, what the kill leaves behind, and whether a second, uninterrupted
// run of the same patch recovers the appliance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/patch_fixture.h"

namespace powercut {

// Where a run is killed.
struct KillPoint {
  enum class Kind {
    AfterRecord,  // right after the occurrence-th record `record` was written and unlocked
    AfterDelay,   // `delaySeconds` after the occurrence-th record `record` was seen
  };
  Kind kind = Kind::AfterRecord;
  std::string record;  // "P:30"
  int occurrence = 1;
  double delaySeconds = 0;
  std::string area;  // "record", "phase P", "staging": how the point was chosen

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
  KillPoint point;
  bool killed = false;        // false: the run ended before the point came
  std::string lastRecord;     // the progress record the killed run left
  zfix::BootSet bootAfterKill = zfix::BootSet::Other;
  std::string bootWhy;        // why it is neither set
  bool semaphoreTakable = false;
  int installFlagAfterKill = 0;
  std::vector<std::string> mountedAfterKill;  // mount points of the killed run still mounted
  int secondExit = -1;
  zfix::BootSet bootAfterSecond = zfix::BootSet::Other;
  std::string secondWhy;
  std::vector<std::string> mountedAfterSecond;
  bool semaphoreFreeAfterSecond = false;
  int installFlagAfterSecond = 0;
  std::string secondLog;  // the second run's syslog, when it did not recover

  bool Recovered() const {
    return semaphoreTakable && secondExit == 0 && bootAfterSecond == zfix::BootSet::New &&
           mountedAfterSecond.empty() && semaphoreFreeAfterSecond;
  }
};

// The appliance and patch every point starts from.
struct Setup {
  zfix::Appliance base;
  zfix::PatchOptions patch;
};
Setup StandardSetup();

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

}  // namespace powercut
