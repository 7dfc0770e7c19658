#!/bin/sh
# Runs every benchmark program of a benchmark build, one after another.
# Usage: bench.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
scratch=$2
mkdir -p "$scratch"
found=0
for bench in "$build"/bin/bench_*; do
    [ -x "$bench" ] || continue
    found=1
    echo "== $(basename "$bench")"
    TEMBRO_BENCH_SCRATCH="$scratch" "$bench"
done
[ "$found" = 1 ] || echo "no benchmarks built"
