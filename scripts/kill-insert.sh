#!/usr/bin/env bash
# Kills a real `simdex insert` with SIGKILL at random moments, over and over,
# and checks the index after every kill: it must pass `simdex check`, keep
# every row of the runs that reported success, and hold a whole number of
# 1000-row commits of the killed run.
#   scripts/kill-insert.sh [BUILD_DIR] [TRIALS] [SYNC]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
trials=${2:-40}
sync=${3:-full}
simdex="$build/tools/simdex/simdex"
data=data/hist45-small.fvecs
rows=5000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SIMDEX_REGISTRY="$work/registry.txt"
"$simdex" register >/dev/null
"$simdex" -q create "$work/idx" --class VectorA --max-distance 1.5 >/dev/null

objects=0 reported=0 passing=0 lost=0 killed=0
for ((t = 1; t <= trials; t++)); do
  "$simdex" -q --sync "$sync" insert "$work/idx" "$data" --id-offset $((t * 100000)) \
    >"$work/out" 2>&1 &
  pid=$!
  # Anywhere in a run of about one to two seconds, sometimes after it.
  sleep "$((RANDOM % 4)).$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null && killed=$((killed + 1)) || true
  rc=0
  wait "$pid" 2>/dev/null || rc=$?
  if out=$("$simdex" check "$work/idx" 2>&1); then
    passing=$((passing + 1))
  else
    echo "trial $t: check failed: $out"
    continue
  fi
  now=$(sed -n 's/^ok: \([0-9]*\) objects.*/\1/p' <<<"$out")
  added=$((now - objects))
  if [ "$rc" -eq 0 ]; then
    reported=$((reported + rows))
    [ "$added" -eq "$rows" ] || { echo "trial $t: reported $rows rows, $added arrived"; lost=$((lost + rows - added)); }
  elif [ $((added % 1000)) -ne 0 ] || [ "$added" -lt 0 ] || [ "$added" -gt "$rows" ]; then
    echo "trial $t: killed run left $added rows (not whole commits)"
    lost=$((lost + 1))
  fi
  objects=$now
done
echo "trials $trials, killed $killed, indexes passing check $passing/$trials, rows reported done $reported, rows lost $lost, objects $objects"
[ "$passing" -eq "$trials" ] && [ "$lost" -eq 0 ]
