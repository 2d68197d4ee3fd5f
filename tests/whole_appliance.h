// The whole appliance after an update run: the boot partition, what was
// staged on the volume, the System Migration copy, the image backup, the
// boot lock and the mounts, judged together.
#pragma once

#include <string>
#include <vector>

#include "tests/patch_fixture.h"

namespace zfix {

// The staged system archive on a volume.
enum class Staging {
  Absent,        // no "ZetoUpgrade.tar" nor "ZetoUpgrade.tar.gz"
  Consistent,    // exactly one of them, and the volume's "checksum.zeto" verifies it
  Inconsistent,  // an archive that its manifest does not verify, or no manifest
};
const char* StagingName(Staging s);

// Inside an appliance: the staging on the volume (its mount point). *why
// says what is wrong when it is not consistent.
Staging ClassifyStaging(const std::string& volume, std::string* why = nullptr);

// Inside an appliance: what keeps it from being in the new state a
// successful run of the patch leaves for the next boot (the boot partition
// is the patch's set, the patch's archive is staged and verifies, the
// System Migration copy holds the patch's images); empty when it is.
std::vector<std::string> NewStateViolations(zsim::Appliance& sim, const BootState& old, const Patch& patch);

// Inside an appliance, after a run of the patch that ended with exitCode:
// every broken rule, empty when the appliance is as it must be. After 0:
// the boot partition is the patch's set, the patch's archive is staged and
// verifies (its bytes are the patch's), the System Migration copy holds the
// patch's images, the image backup is gone. After a failure: the boot
// partition is the old set. Always: nothing left mounted at the boot or
// root mount points, the boot lock free, the install flag back at 0.
std::vector<std::string> WholeApplianceViolations(zsim::Appliance& sim, const BootState& old, const Patch& patch,
                                                  int exitCode);

}  // namespace zfix
