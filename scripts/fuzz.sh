#!/bin/sh
# Runs each fuzz target of a fuzz build tree for SECONDS on its corpus
# (fuzz/corpus/NAME) and prints its figures: executions, executions per
# second, coverage (libFuzzer's cov and ft at the end). New inputs go to
# BUILD/finds/NAME, not to the corpus in the source tree, unless FUZZ_MERGE=1:
# then those that reach new edges are merged into it. A crash or a broken rule
# fails the run and prints the reproducer's path. The figures of every target
# are repeated together at the end.
#   scripts/fuzz.sh BUILD SECONDS NAME...
set -eu

if [ $# -lt 3 ]; then
    echo "usage: $0 BUILD SECONDS NAME..." >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

status=0
summary=""
for target in "$@"; do
    program=$build/bin/fuzz_$target
    corpus=$root/fuzz/corpus/$target
    finds=$build/finds/$target
    artifacts=$build/artifacts/$target
    log=$build/fuzz_$target.log
    mkdir -p "$finds" "$artifacts"
    set -- -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/"
    if [ -f "$root/fuzz/$target/$target.dict" ]; then
        set -- "$@" -dict="$root/fuzz/$target/$target.dict"
    fi

    echo "fuzz_$target: ${seconds} s on $corpus (log: $log)"
    if "$program" "$@" "$finds" "$corpus" >"$log" 2>&1; then
        result=ok
    else
        result=failed
        status=1
    fi

    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    # The last status line carries the final coverage: "#N DONE cov: C ft: F corp: ...".
    coverage=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 |
        sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([^ ]+).*/cov \1, ft \2, corpus \3/')
    line="fuzz_$target: $result: ${executions:-?} executions, ${rate:-?}/s, ${coverage:-no coverage figures}"
    echo "$line"
    summary="$summary$line
"

    if [ "$result" = failed ]; then
        tail -n 40 "$log"
        reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
        if [ -n "$reproducer" ]; then
            echo "fuzz_$target: reproducer $reproducer"
            echo "  run it again: $program $reproducer"
            echo "  once fixed, add it to $corpus so the replay test keeps it"
        fi
        continue
    fi

    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
        before=$(find "$corpus" -type f | wc -l)
        # Edges, not hit counts: every branch reached stays covered, and the
        # corpus stays small.
        if ! "$program" -merge=1 -use_counters=0 "$corpus" "$finds" \
            >"$build/fuzz_$target.merge.log" 2>&1; then
            echo "fuzz_$target: merge failed, see $build/fuzz_$target.merge.log"
            status=1
            continue
        fi
        after=$(find "$corpus" -type f | wc -l)
        echo "fuzz_$target: merged $((after - before)) new input(s) into $corpus"
    fi
done
echo "fuzz: ${seconds} s per target"
printf '%s' "$summary"
exit $status
