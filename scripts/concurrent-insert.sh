#!/usr/bin/env bash
# Two `simdex insert` processes into one index at the same time, trial after
# trial: the second waits for the first (--wait), no row is lost and the
# index passes `simdex check`. Beside them a reader loop runs `simdex knn`:
# the index already holds the data once, and rows only come in, so the i-th
# neighbour of a query is never farther than in the data alone (the ground
# truth in data/); a reader that saw a half-written tree would miss some.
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

queries=data/hist45-small_query.fvecs
truth=data/hist45-small_gt10_dist.bin
# Answers (csv of knn -k 10) against the ground truth: the rows that are wrong.
wrong_answers() {
  python3 - "$1" "$truth" <<'PY'
import csv, struct, sys
raw = open(sys.argv[2], "rb").read()
truth = struct.unpack("<%dd" % (len(raw) // 8), raw)
wrong = 0
for row in csv.DictReader(open(sys.argv[1])):
    q, rank, d = int(row["query"]), int(row["rank"]), float(row["distance"])
    if d > truth[q * 10 + rank - 1] * (1 + 1e-12):
        wrong += 1
print(wrong)
PY
}

failed=0 lost=0 searches=0 wrong=0
for ((t = 1; t <= trials; t++)); do
  rm -rf "$work/idx"
  "$simdex" -q create "$work/idx" --class VectorA --max-distance 1.5 >/dev/null
  "$simdex" -q insert "$work/idx" "$data" --id-offset 200000 >/dev/null
  "$simdex" -q --wait insert "$work/idx" "$data" >"$work/a" 2>&1 &
  a=$!
  "$simdex" -q --wait insert "$work/idx" "$data" --id-offset 100000 >"$work/b" 2>&1 &
  b=$!
  while kill -0 "$a" 2>/dev/null || kill -0 "$b" 2>/dev/null; do
    if "$simdex" --wait knn "$work/idx" "$queries" -k 10 --format csv >"$work/knn" 2>"$work/knn.err"; then
      searches=$((searches + 1))
      w=$(wrong_answers "$work/knn")
      [ "$w" -eq 0 ] || { echo "trial $t: $w wrong neighbours"; wrong=$((wrong + w)); }
    else
      echo "trial $t: knn failed: $(cat "$work/knn.err")"
      wrong=$((wrong + 1))
    fi
  done
  wait "$a" || { failed=$((failed + 1)); cat "$work/a"; }
  wait "$b" || { failed=$((failed + 1)); cat "$work/b"; }
  if out=$("$simdex" check "$work/idx" 2>&1); then
    now=$(sed -n 's/^ok: \([0-9]*\) objects.*/\1/p' <<<"$out")
    lost=$((lost + 3 * rows - now))
  else
    echo "trial $t: check failed: $out"
    failed=$((failed + 1))
  fi
done
echo "trials $trials, failed writers or checks $failed, rows lost $lost, searches beside the writers $searches, wrong answers $wrong"
[ "$failed" -eq 0 ] && [ "$lost" -eq 0 ] && [ "$wrong" -eq 0 ]
