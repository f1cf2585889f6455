#!/usr/bin/env bash
# The engine benchmark in one command: installs what it needs (the peers
# only for the benchmark), builds it optimised and runs it. Arguments go to
# engine_bench (--set NAME, --queries Q, --threads T).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/setup-bench.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j"$(nproc)" --target engine_bench VectorA VectorB >/dev/null
exec build-bench/bench/engine_bench "$@"
