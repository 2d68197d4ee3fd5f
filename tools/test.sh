#!/usr/bin/env bash
# Builds the project in its normal and its sanitizer configuration and runs
# every test in both (the normal build's tests include the Debian packages:
# lintian, install, run, purge), builds the Release configuration without
# running its tests, and runs the fuzz programs briefly. Warnings are errors
# in every configuration here (ZETO_WERROR). Needs root (the simulated appliance uses namespaces,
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

# The test runs spend most of their time in the appliance's mandated waits,
# so the next configuration is built beside each of them: the sanitizer
# build beside the normal tests; the Release build (built, not run), the
# checksum tool on the other CRC libraries and the fuzz programs beside the
# sanitizer tests. Each side job runs in a process group of its own, so that
# a failing run stops it too.
asan_build() {
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZETO_SANITIZE=ON -DZETO_BENCH=OFF
}

other_builds() {
  echo "== Release build (built, not run)"
  configure_and_build build-release -DCMAKE_BUILD_TYPE=Release
  for crc in deflate zlib; do
    echo "== the checksum tool on the $crc CRC"
    cmake -S . -B "build-crc-$crc" -DZETO_WERROR=ON -DZETO_CRC=$crc >/dev/null
    cmake --build "build-crc-$crc" -j"$jobs" --target tools_tests zeto-cksum
    (cd "build-crc-$crc" && ctest -j"$jobs" --output-on-failure -R '^(ZetoCrc32|CksumTool)')
  done
  echo "== fuzz programs (clang)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZETO_FUZZ=ON -DZETO_WERROR=ON >/dev/null
  cmake --build build-fuzz -j"$jobs"
}

export jobs
export -f configure_and_build asan_build other_builds
side=
side_log=$(mktemp)
trap '[ -z "$side" ] || kill -- -"$side" 2>/dev/null || true; rm -f "$side_log"' EXIT

side_start() {
  setsid nice -n 5 bash -euo pipefail -c "$1" >"$side_log" 2>&1 &
  side=$!
}

side_wait() {
  local status=0
  wait "$side" || status=$?
  side=
  cat "$side_log"
  [ "$status" -eq 0 ] || { echo "$1 failed" >&2; exit "$status"; }
}

echo "== normal build (the default build type, RelWithDebInfo)"
configure_and_build build
side_start asan_build
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
side_wait "the sanitizer build"
side_start other_builds
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j"$jobs" --output-on-failure --timeout 600)
side_wait "the Release, CRC or fuzz builds"
echo "== fuzz smoke run (kept regression inputs, then 20 s per target)"
JOBS=$jobs bash bench/fuzz.sh 20
