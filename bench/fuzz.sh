#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ (clang, configuration build-fuzz) and
# runs them one after another, each for SECONDS (default 600):
#
#   bench/fuzz.sh [SECONDS]
#
# Each program first replays every kept input of fuzz/regressions/<name>/,
# then fuzzes from its seeds (fuzz/corpus/<name>/) and the working corpus of
# earlier runs (build-fuzz/campaign/corpus/<name>/). Inputs that crash, leak,
# time out or run out of memory are kept in build-fuzz/campaign/findings/<name>/;
# after a finding the program is started again for the rest of its time.
# Prints a table (target, runs, seconds, findings) and exits 1 when a
# regression input fails or anything was found.
#
# FUZZ_BUILD (build directory), FUZZ_TARGETS (names, e.g. "cksum sfdisk") and
# JOBS (build parallelism, default 2) change the defaults.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-600}
case $secs in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 64 ;; esac
build=${FUZZ_BUILD:-$top/build-fuzz}
work=$build/campaign

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DZETO_FUZZ=ON -DZETO_WERROR=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}" >/dev/null

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  names=()
  for prog in "$build"/bin/*_fuzz; do
    n=$(basename "$prog")
    names+=("${n%_fuzz}")
  done
fi

status=0
rows=()
for name in "${names[@]}"; do
  prog=$build/bin/${name}_fuzz
  corpus=$work/corpus/$name
  findings=$work/findings/$name
  logs=$work/logs/$name
  mkdir -p "$corpus" "$findings" "$logs"
  common=(-artifact_prefix="$findings/" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

  regress="ok"
  reg=$top/fuzz/regressions/$name
  if [ -d "$reg" ] && [ -n "$(ls -A "$reg")" ]; then
    if ! "$prog" "${common[@]}" "$reg"/* >"$logs/regressions.log" 2>&1; then
      regress="FAILED"
      status=1
      echo "fuzz: $name fails on a kept regression input, see $logs/regressions.log" >&2
    fi
  fi

  before=$(find "$findings" -type f | wc -l)
  runs=0
  start=$(date +%s)
  attempt=0
  while :; do
    left=$((secs - ($(date +%s) - start)))
    [ "$left" -gt 0 ] || break
    attempt=$((attempt + 1))
    log=$logs/run-$attempt.log
    rc=0
    "$prog" "${common[@]}" -max_total_time="$left" "$corpus" "$top/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
    r=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ -z "$r" ]; then
      r=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -1)
    fi
    runs=$((runs + ${r:-0}))
    if [ "$rc" -eq 0 ]; then
      break
    fi
    echo "fuzz: $name stopped with status $rc, see $log" >&2
    [ "$attempt" -lt 20 ] || break
  done
  elapsed=$(($(date +%s) - start))
  after=$(find "$findings" -type f | wc -l)
  found=$((after - before))
  [ "$found" -eq 0 ] || status=1
  rows+=("$(printf '%-12s %12s %8s %9s %12s' "$name" "$runs" "$elapsed" "$found" "$regress")")
done

printf '%-12s %12s %8s %9s %12s\n' target runs seconds findings regressions
printf '%s\n' "${rows[@]}"
[ "$status" -eq 0 ] || echo "findings are kept in $work/findings/" >&2
exit "$status"
