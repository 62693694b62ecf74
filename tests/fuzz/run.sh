#!/bin/sh
# Builds the fuzz targets and runs each for SECONDS (default 60): first over
# the saved crashers of tests/fuzz/regressions/<target>/, then fuzzing from
# the corpus tests/fuzz/corpus/<target>/ (replayed first), with the
# target's dictionary if targets.txt names one. New inputs go to
# build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/<target>/.
# The targets are those of tests/fuzz/targets.txt, or the ones named after
# SECONDS. Run from anywhere; longer runs: tests/fuzz/run.sh 3600.
set -eu
seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++-14}

if [ -z "${FUZZ_NO_BUILD:-}" ]; then  # set it to run what is already built
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
    ninja -C "$build" -j"${FUZZ_JOBS:-2}"
fi

targets=${*:-$(sed -n 's/^\(fuzz_[a-z0-9_]*\).*/\1/p' "$here/targets.txt")}
status=0
for target in $targets; do
    regressions="$here/regressions/$target"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions" 2>/dev/null)" ]; then
        echo "== $target: regressions"
        "$build/$target" "$regressions"/* >"$build/$target.regressions.log" 2>&1 || {
            echo "$target: a regression input fails; see $build/$target.regressions.log"
            status=1
        }
    fi
    dict=$(awk -v t="$target" '$1 == t && $3 != "" {print "-dict='"$here"'/" $3}' "$here/targets.txt")
    echo "== $target: fuzzing for $seconds s"
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
    if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 $dict \
            -artifact_prefix="$build/artifacts/$target/" \
            "$build/corpus/$target" "$here/corpus/$target" >"$build/$target.log" 2>&1; then
        echo "$target: FINDING; see $build/$target.log and $build/artifacts/$target/"
        status=1
    fi
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$build/$target.log" | tail -2 || true
done
exit $status
