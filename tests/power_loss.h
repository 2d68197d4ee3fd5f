// Power-loss campaign on the simulated appliance. An update runs with its
// boot partition, factory partition, system root partition and volume on
// recording devices; afterwards every device is rebuilt as a power cut at
// a chosen moment could have left it (everything flushed before the cut,
// plus a subset of what the device had taken since). Each such state is
// checked and repaired as the appliance would at boot (fsck), classified,
// and booted as a new simulated appliance on which the same patch runs
// again: it must end with 0 and leave the whole appliance right.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/block_log.h"
#include "tests/patch_fixture.h"
#include "tests/appliance_check.h"

namespace powerloss {

// The recorded devices, by the simulator's names.
const std::vector<std::string>& Devices();  // "zetoboot2", "zetoboot1", "md0", "volume1"

// The appliance and patch every run starts from: the fixture's standard
// appliance with an ext4 volume (the archive is decompressed onto it) and
// a patch that also upgrades the factory partition.
struct Setup {
  zfix::Appliance base;
  zfix::PatchOptions patch;
};
Setup StandardSetup();

// A run to record.
struct Scenario {
  std::string name;
  // The decompression of the system archive stops half way with an error
  // (a stand-in for xz), so the run ends with 26 after a rollback.
  bool failStaging = false;
};
const std::vector<Scenario>& Scenarios();  // "update", "rollback"

// The configuration of the appliance of a run: the setup with every device
// recorded into recordDir (empty: nothing recorded).
zsim::ApplianceConfig RecordedConfig(const Setup& setup, const Scenario& scenario, const std::string& recordDir,
                                     zfix::BootState* old, zfix::Patch* patch);

// One recorded run.
struct Recording {
  Scenario scenario;
  std::string dir;  // host directory with <device>.img and <device>.log
  int exitCode = -1;
  std::vector<std::string> violations;  // of the recorded run itself
  std::vector<zsim::ProgressRecord> records;
  std::int64_t startNs = 0, endNs = 0;  // CLOCK_MONOTONIC around the run
  zfix::BootState old;
  zfix::Patch patch;
  std::map<std::string, zsim::BlockLog> logs;

  // Time of the first record "letter:value", 0 when there is none.
  std::int64_t RecordTime(char phase, int value) const;
  // Time of the success record, 0 when the run did not write one.
  std::int64_t SuccessNs() const { return RecordTime('R', 0); }
};
Recording Record(const Setup& setup, const Scenario& scenario, const std::string& dir);

// A moment of the run at which the power goes.
struct Cut {
  std::string area;   // "flush", "record", "phase A", ..., "end"
  std::string label;  // "md0 flush 3", "P:60", "+1.234 s"
  std::int64_t timeNs = 0;
};
// Every flush any device completed during the run, every progress record,
// `perPhase` random moments in each phase (A, P, C and the end phase after
// the last record), and the end of the run; drawn from the seed, ordered
// by time.
std::vector<Cut> Plan(const Recording& rec, std::uint64_t seed, int perPhase);

// A crash state: a cut, and per device the requests it kept.
struct State {
  struct Device {
    std::size_t end = 0;              // requests the device took before the cut
    std::size_t durable = 0;          // of which the flushed ones
    std::vector<std::size_t> kept;    // the unflushed ones that reached the medium
  };
  Cut cut;
  zsim::Survivors survivors = zsim::Survivors::None;
  std::map<std::string, Device> devices;
  std::string Key() const;  // equal for states whose devices hold the same
};
// For each cut: only what was flushed, everything taken, and `subsets`
// draws each of an in-order prefix and of a random subset (per device).
std::vector<State> States(const Recording& rec, const std::vector<Cut>& cuts, int subsets, std::uint64_t seed);

// What the state is, and what a rerun on it did.
struct Outcome {
  std::map<std::string, bool> checkClean;   // fsck -n -f found nothing
  std::map<std::string, bool> cleanBefore;  // ... once the journal (if any) was replayed
  std::map<std::string, int> repair;        // exit status of fsck -p (0 clean, 1 repaired, >= 4 not repaired)
  std::map<std::string, bool> unclean;      // fsck -p replayed the journal or marked the file system clean
  std::map<std::string, std::string> unrepaired;  // what fsck -p said where it could not repair
  // "clean", "unclean" (no damage, but not unmounted cleanly: journal
  // replayed or the state marked), "repaired" (fsck -n found damage, fsck
  // -p mended it), "not repaired" (fsck -p could not).
  std::string FsckClass(const std::string& device) const;
  zfix::BootSet boot = zfix::BootSet::Other;
  std::string bootWhy;
  zfix::Staging staging = zfix::Staging::Absent;
  std::string stagingWhy;
  // What keeps the state from being the new one a successful run leaves
  // (empty when it is); a state cut after the success record must be it.
  std::vector<std::string> notNew;
  bool networkInstall = false;  // the rerun ran in network-install mode
  int rerunExit = -1;
  std::vector<std::string> violations;  // after the rerun
  std::string rerunLog;                 // the rerun's syslog when it did not converge
  std::string error;                    // the state could not be tried

  bool Converged() const { return error.empty() && rerunExit == 0 && violations.empty(); }
};
// Builds the state's device images in workDir, checks and repairs them,
// boots an appliance on them and runs the patch again. With fastWaits the
// rerun's mandated waits are shortened (its outcome does not depend on them).
Outcome Try(const Setup& setup, const Recording& rec, const State& state, const std::string& workDir,
            bool fastWaits);

// Inside an appliance: what keeps it from being in the new state that a
// successful run of the patch leaves for the next boot (the whole-appliance
// rules after exit 0, and the System Migration copy holding the patch's
// images); empty when it is. The image backup may be left: its removal
// follows the success record.
std::vector<std::string> NewStateGaps(zsim::Appliance& sim, const zfix::BootState& old, const zfix::Patch& patch);

// The boot partition alone, cut after each of its requests during the run:
// the stretches of the run in which a cut leaves it verifying as neither
// the old nor the new set.
struct Exposure {
  struct Window {
    std::int64_t fromNs = 0, toNs = 0;  // from the request that opens it to the one that ends it
    std::uint64_t bootBytes = 0;        // written to the boot partition in it
    std::uint64_t allBytes = 0;         // written to all recorded devices in it
  };
  std::string model;  // "in order" (all it took), "flushed only", "random"
  int cuts = 0;       // states tried
  int neither = 0;    // of which verify as neither set
  std::vector<Window> windows;
};
std::vector<Exposure> BootExposure(const Recording& rec, int randomSubsets, std::uint64_t seed,
                                   const std::string& workDir);

}  // namespace powerloss
