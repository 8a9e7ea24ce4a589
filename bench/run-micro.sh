#!/usr/bin/env bash
# Builds and runs the data-path micro-benchmarks (every bench/*_bench.cpp).
#   bash bench/run-micro.sh [extra Google Benchmark flags, e.g. --benchmark_filter=Seal]
# Q7_BENCH_BUILD picks the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${Q7_BENCH_BUILD:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for f in bench/*_bench.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build "$BUILD_DIR" --target "${targets[@]}" >/dev/null
for t in "${targets[@]}"; do
  echo "== $t"
  "$BUILD_DIR/bench/$t" --benchmark_counters_tabular=false "$@"
done
