#!/usr/bin/env bash
# The power-cut campaign on the simulated appliance: builds the project, then
# kills a normal update with SIGKILL after every progress record and at
# random moments of phase P and of the staging (each on a fresh appliance),
# checks what the kill left, and runs the same patch again, which must
# recover the appliance. Prints a row per point and a summary; exit status 0
# when every point recovered.
#
#   tools/power_cut.sh [--seed N] [--random-p N] [--random-staging N] [--only LABEL]
#
# The same seed draws the same points. Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${JOBS:-$(nproc)}" --target power-cut updater zsim_preload zeto-cksum >/dev/null
exec build/bin/power-cut "$@"
