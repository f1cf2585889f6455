#!/usr/bin/env bash
# Two `simdex insert` processes into one index at the same time, trial after
# trial: the second waits for the first (--wait), no row is lost and the
# index passes `simdex check`.
#   scripts/concurrent-insert.sh [BUILD_DIR] [TRIALS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
trials=${2:-10}
simdex="$build/tools/simdex/simdex"
data=data/hist45-small.fvecs
rows=5000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SIMDEX_REGISTRY="$work/registry.txt"
"$simdex" register >/dev/null

failed=0 lost=0
for ((t = 1; t <= trials; t++)); do
  rm -rf "$work/idx"
  "$simdex" -q create "$work/idx" --class VectorA --max-distance 1.5 >/dev/null
  "$simdex" -q --wait insert "$work/idx" "$data" >"$work/a" 2>&1 &
  a=$!
  "$simdex" -q --wait insert "$work/idx" "$data" --id-offset 100000 >"$work/b" 2>&1 &
  b=$!
  wait "$a" || { failed=$((failed + 1)); cat "$work/a"; }
  wait "$b" || { failed=$((failed + 1)); cat "$work/b"; }
  if out=$("$simdex" check "$work/idx" 2>&1); then
    now=$(sed -n 's/^ok: \([0-9]*\) objects.*/\1/p' <<<"$out")
    lost=$((lost + 2 * rows - now))
  else
    echo "trial $t: check failed: $out"
    failed=$((failed + 1))
  fi
done
echo "trials $trials, failed writers or checks $failed, rows lost $lost"
[ "$failed" -eq 0 ] && [ "$lost" -eq 0 ]
