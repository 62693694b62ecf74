#!/bin/sh
# make coverage: line and branch coverage of src/ from the unit tests, the
# end-to-end suites and every committed fuzz input, with clang's
# source-based coverage. Builds an instrumented copy in build-coverage/
# (the program, its tests, and the fuzz targets built to replay their
# corpora in build-coverage/fuzz/), runs them with every process writing
# its counts to build-coverage/profiles/, and writes
#   build-coverage/coverage/report.txt  per layer, per file, and the lines
#                                       before the host key check left uncovered
#   build-coverage/coverage/html/index.html  the sources, line by line
# Exits non-zero when a test failed (the report is written all the same).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${COVERAGE_BUILD_DIR:-$root/build-coverage}
# Absolute: the tests run in folders of their own and write their counts here.
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-2}
cxx=${COVERAGE_CXX:-clang++-14}
llvm_suffix=${cxx##*clang++}  # -14: llvm-cov and llvm-profdata of the same release

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" -DQUOLL_COVERAGE=ON >/dev/null
cmake --build "$build" -j "$jobs"
cmake -S "$root/tests/fuzz" -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUOLL_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build/fuzz" -j "$jobs"

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
# %4m: each program's counts merged into at most four files, however many
# processes run it. QUOLL_COVERAGE has the end-to-end tests end quoll by
# SIGTERM, which it survives long enough to write its counts; their bulk
# streams are cut to 16 MiB, which covers the same code.
export LLVM_PROFILE_FILE="$profiles/%4m.profraw"
export QUOLL_COVERAGE=1 QUOLL_E2E_STREAM_MIB=16
status=0
# Everything but the checks that run under valgrind and those of the
# project's scripts.
(cd "$build" && ctest -j "$jobs" --output-on-failure -E '^(valgrind|scripts)\.') || status=$?

targets=$(sed -n 's/^\(fuzz_[a-z0-9_]*\).*/\1/p' "$root/tests/fuzz/targets.txt")
for target in $targets; do
    inputs=$(find "$root/tests/fuzz/corpus/$target" "$root/tests/fuzz/regressions/$target" -type f 2>/dev/null || true)
    [ -n "$inputs" ] || continue
    echo "== $target: replaying $(echo "$inputs" | wc -l) inputs"
    echo "$inputs" | xargs "$build/fuzz/$target" >"$build/fuzz/$target.replay.log" 2>&1 || {
        echo "$target: an input fails; see $build/fuzz/$target.replay.log"
        status=1
    }
done

out=$build/coverage
rm -rf "$out"
mkdir -p "$out"
"llvm-profdata$llvm_suffix" merge -sparse "$profiles"/*.profraw -o "$out/quoll.profdata"
objects=$( (echo "$build/quoll"; find "$build/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x;
            for t in $targets; do echo "$build/fuzz/$t"; done) | sed '2,$s/^/-object=/')
only_src="-ignore-filename-regex=^($root/(tests|bench|build[^/]*)/|/usr/)"
# shellcheck disable=SC2086  # one word per object
"llvm-cov$llvm_suffix" export -format=lcov -instr-profile="$out/quoll.profdata" $objects "$only_src" >"$out/quoll.lcov"
# shellcheck disable=SC2086
"llvm-cov$llvm_suffix" show -format=html -show-branches=count -output-dir="$out/html" \
    -instr-profile="$out/quoll.profdata" $objects "$only_src" >/dev/null
python3 "$root/scripts/coverage_report.py" "$root" "$out/quoll.lcov" | tee "$out/report.txt"
echo "report: $out/report.txt; sources line by line: $out/html/index.html"
exit $status
