#!/usr/bin/env bash
# Builds the project in its normal and its sanitizer configuration and runs
# every test in both (the normal build's tests include the Debian packages:
# lintian, install, run, purge), and beside them builds the Release
# configuration without running its tests. Warnings are errors in every configuration
# here (ZETO_WERROR). Needs root (the simulated appliance uses namespaces,
# loop devices and mounts).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh
jobs=${JOBS:-$(nproc)}

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DZETO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_config() {
  local dir=$1; shift
  configure_and_build "$dir" "$@"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 600)
}

# The builds that are only compiled (Release) or run a few quick tests (the
# checksum tool on the other CRC libraries) go on beside the test runs,
# which spend most of their time in the appliance's mandated waits.
side_builds() {
  echo "== Release build (built, not run)"
  configure_and_build build-release -DCMAKE_BUILD_TYPE=Release
  for crc in deflate zlib; do
    echo "== the checksum tool on the $crc CRC"
    cmake -S . -B "build-crc-$crc" -DZETO_WERROR=ON -DZETO_CRC=$crc >/dev/null
    cmake --build "build-crc-$crc" -j"$jobs" --target tools_tests zeto-cksum
    (cd "build-crc-$crc" && ctest -j"$jobs" --output-on-failure -R '^(ZetoCrc32|CksumTool)')
  done
}

echo "== normal build (the default build type, RelWithDebInfo)"
configure_and_build build
side_log=$(mktemp)
export jobs
export -f side_builds configure_and_build
# In a process group of its own, so that a failing test run stops it too.
setsid nice -n 5 bash -euo pipefail -c side_builds >"$side_log" 2>&1 &
side=$!
trap 'kill -- -"$side" 2>/dev/null || true' EXIT
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 run_config build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZETO_SANITIZE=ON -DZETO_BENCH=OFF
side_status=0
wait "$side" || side_status=$?
trap - EXIT
cat "$side_log"
rm -f "$side_log"
[ "$side_status" -eq 0 ] || { echo "the Release or CRC builds failed" >&2; exit "$side_status"; }
echo "== fuzz smoke run (kept regression inputs, then 20 s per target)"
JOBS=$jobs bash bench/fuzz.sh 20
