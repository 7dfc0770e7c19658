#!/bin/sh
# Runs every benchmark program of a benchmark build, one after another.
# Usage: bench.sh BUILD_DIR SCRATCH_DIR [MIPSEL_BUILD_DIR...]
# With MIPSEL_BUILD_DIRs (cross builds configured with the same built-in
# paths as BUILD_DIR, e.g. one for glibc and one for musl), runs only the
# daemon benchmark's idle measurement, against each build's tembrocommd under
# qemu-mipsel, one after the other. Then the cost of the daemon's counters and
# of one capture subscriber, and what a client that is a moment behind gets,
# on every CPU and on one (beside TEMBRO_BENCH_DAEMON_BESIDE, when it names
# an older daemon built with the same paths); where strace is installed, the
# daemon's system calls per standing frame are counted last.
set -eu
build=$1
scratch=$2
mkdir -p "$scratch"
if [ $# -ge 3 ]; then
    shift 2
    for cross in "$@"; do
        # The musl build has no target root: its loader, /lib/ld-musl-mipsel.so.1,
        # is not under glibc's, and qemu falls back to the machine's own path.
        sysroot=$(sed -n 's/^TEMBRO_CROSS_SYSROOT:PATH=//p' "$cross/CMakeCache.txt")
        echo "== bench_tembrocomm idle, $cross/bin/tembrocommd under qemu-mipsel"
        TEMBRO_BENCH_SCRATCH="$scratch" \
            TEMBRO_BENCH_DAEMON="$cross/bin/tembrocommd" \
            TEMBRO_BENCH_DAEMON_LAUNCHER="qemu-mipsel -L ${sysroot:-/usr/mipsel-linux-gnu}" \
            "$build/bin/bench_tembrocomm" idle
    done
    exit 0
fi
found=0
for bench in "$build"/bin/bench_*; do
    [ -x "$bench" ] || continue
    found=1
    echo "== $(basename "$bench")"
    TEMBRO_BENCH_SCRATCH="$scratch" "$bench"
done
[ "$found" = 1 ] || echo "no benchmarks built"
if [ -x "$build/bin/bench_tembrocomm" ]; then
    echo "== bench_tembrocomm capture"
    TEMBRO_BENCH_SCRATCH="$scratch" "$build/bin/bench_tembrocomm" capture
    echo "== bench_tembrocomm queue"
    TEMBRO_BENCH_SCRATCH="$scratch" "$build/bin/bench_tembrocomm" queue
    if command -v strace >/dev/null 2>&1; then
        echo "== bench_tembrocomm syscalls"
        TEMBRO_BENCH_SCRATCH="$scratch" "$build/bin/bench_tembrocomm" syscalls
    else
        echo "== bench_tembrocomm syscalls: skipped, strace is not installed"
    fi
fi
