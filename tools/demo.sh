#!/usr/bin/env bash
# The main job, shown on the simulated appliance: a full normal update of a
# realistic patch (boot images, manifest, a real xz-compressed system archive
# of a few MiB, packages), followed as it happens, with what it changed on
# the partitions and the volume; then an update of a damaged patch that ends
# in a rollback and leaves the appliance as it was.
# Needs root (the simulated appliance uses namespaces, loop devices, mounts).
#
#   tools/demo.sh                  both runs
#   tools/demo.sh --normal-only    the normal update only
#   tools/demo.sh --failing-only   the failing update only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
echo "Building the updater and the demonstration (build/) ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target updater update-demo update-progress mkpatch zsim_preload zeto-cksum >/dev/null
exec build/bin/update-demo "$@"
