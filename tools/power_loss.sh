#!/usr/bin/env bash
# The power-loss campaign on the simulated appliance: builds the project,
# records a normal update and an update that ends in a rollback on
# recording block devices, then rebuilds the boot partition, the factory
# partition, the system root partition and the volume as a power cut could
# have left them (at every flush, every progress record, random moments of
# each phase and the end of the run; with only the flushed writes, all of
# them, and seeded prefixes and random subsets of the rest), repairs each
# state with fsck, classifies it and runs the same patch again on a new
# appliance built from it. Prints a row per state, the counts by class, the
# states that lost what the run had reported done, and the window in which
# a cut leaves the boot partition verifying as neither set. Exit status 0
# when every rerun converged and nothing reported done was lost.
#
#   tools/power_loss.sh [--seed N] [--points N] [more options of build/bin/power-loss]
#
# --points is the number of random moments per phase (default 5). The same
# seed draws the same cuts and subsets. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${JOBS:-$(nproc)}" --target power-loss updater zsim_preload zeto-cksum >/dev/null
exec build/bin/power-loss "$@"
