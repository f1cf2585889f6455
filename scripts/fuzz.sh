#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz/) and runs each one
# for a bounded time, starting from its seed inputs in fuzz/corpus/TARGET/
# (new inputs go to a scratch folder, never into the repository). Prints the
# executions of every target and fails when any of them crashes; a crashing
# input is kept as build-fuzz/crash-TARGET-*.
#   scripts/fuzz.sh [SECONDS]   total time, shared evenly (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-60}
builddir=build-fuzz
targets=(fuzz_node_page fuzz_index_files fuzz_statistics fuzz_registry)

scripts/setup.sh
# LeakSanitizer misreads the thread-local blocks of dlopen()ed modules (the
# plug-ins, also loaded by the build's registration step) and stops; leaks
# are the sanitizer build's business (scripts/test.sh --sanitize).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
CC=clang CXX=clang++ cmake -S . -B "$builddir" -DSIMDEX_FUZZ=ON -DSIMDEX_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$builddir" -j"$(nproc)" --target fuzz >/dev/null

per=$((total / ${#targets[@]}))
((per >= 1)) || per=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
crashed=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  rc=0
  # A page and its 5-byte prefix of the index-file target fit in max_len;
  # the classic lines the engine prints on standard output are not wanted.
  "$builddir/fuzz/$t" -max_total_time="$per" -max_len=16400 -timeout=20 -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$builddir/crash-$t-" "$work/$t" "fuzz/corpus/$t" \
    >"$work/$t.log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    crashed=$((crashed + 1))
    echo "fuzz: $t: CRASH after ${runs:-?} executions (exit $rc):"
    grep -E "ERROR|SUMMARY|Assertion|runtime error|Test unit written" "$work/$t.log" | head -20
  else
    echo "fuzz: $t: ${runs:-?} executions, 0 crashes"
  fi
done
echo "fuzz: ${#targets[@]} targets run, $crashed crashed"
[ "$crashed" -eq 0 ]
