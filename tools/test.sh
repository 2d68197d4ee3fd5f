#!/usr/bin/env bash
# Builds the project in its normal and its sanitizer configuration and runs
# every test in both. Needs root (the simulated appliance uses namespaces,
# loop devices and mounts).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
jobs=${JOBS:-$(nproc)}

run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600)
}

echo "== normal build"
run_config build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 run_config build-asan -DZETO_SANITIZE=ON -DZETO_BENCH=OFF
echo "== fuzz smoke run (kept regression inputs, then 20 s per target)"
JOBS=$jobs bash bench/fuzz.sh 20
