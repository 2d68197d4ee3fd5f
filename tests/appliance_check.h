// The whole appliance after an update run: what a run, whatever happened
// before it, must leave behind. Used by the retry, power-cut and hostile
// user scenarios, which judge the boot partition together with the staged
// system archive, the image backup, the BIOS ROM, the patch directory, the
// mounts, the boot lock and the install-flag count.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace zfix {

// The staged system archive on a volume (the judgement of sim/outcome.h).
using zsim::Staging;
using zsim::StagingName;
// Inside the appliance.
Staging ClassifyStaging(const std::string& volume = kVolume, std::string* why = nullptr);

// What the caller knows beyond the exit code.
struct WholeExpect {
  // The kind of run: a small update (-r) installs the images without a new
  // manifest and stages nothing; a group update (-g) stages nothing.
  enum class Kind { Normal, Small, Group };
  Kind kind = Kind::Normal;
  // After a failure: the set the boot partition must hold (not checked when
  // unset). After exit 0 it must always be the patch's set.
  std::optional<BootSet> boot;
  // The install-flag count (a run killed while it held the boot lock leaves
  // it one higher for good).
  std::optional<int> installFlagCount = 0;
  // "bios.ROM" of the boot partition: the bytes it must have, or nullopt
  // inside for none (outer nullopt: not checked).
  std::optional<std::optional<std::string>> biosRom;
  // The backup directory "zetob@ckup" must exist (true) or not (false).
  std::optional<bool> backupKept;
  std::string volume = kVolume;
};

// Every rule the appliance breaks after a run that ended with exitCode, one
// line each; empty when the whole appliance is as it must be:
// - always: nothing mounted at "/tmp/bootmnt" or "/tmpRoot", the boot lock
//   free, the install-flag count as expected, no part-written ROM, and
//   every file of the patch directory still there with its bytes, except
//   what the staging moved to the volume and is there intact;
// - after exit 0: the boot partition verifies as the patch's set (a small
//   update: holds the patch's images), the staged archive (when the patch
//   brings one and the run stages) is on the volume with a manifest that
//   verifies it and holds the patch's bytes, and the backup directory is
//   gone;
// - after a failure: the patch's system archive is in the patch directory.
std::vector<std::string> WholeApplianceViolations(zsim::Appliance& sim, const BootState& old, const Patch& patch,
                                                  int exitCode, const WholeExpect& expect = {});

// The violations as one text for a test's failure message.
std::string Describe(const std::vector<std::string>& violations);

}  // namespace zfix
