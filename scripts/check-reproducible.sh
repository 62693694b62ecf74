#!/usr/bin/env bash
# Builds the release files twice from the committed HEAD, in two fresh clones
# whose folders differ in name and depth, one after the other (so at
# different times), and compares them. Passes when both SHA256SUMS are the
# same; otherwise names the first file that differs, and shows where with
# diffoscope when it is installed. Both SHA256SUMS are printed.
#
#   scripts/check-reproducible.sh            (about twice a cold `make dist`)
#   KEEP=1 scripts/check-reproducible.sh     keep the two clones for a look
set -euo pipefail

# Each clone takes the time of the commit it builds, as a release does.
unset SOURCE_DATE_EPOCH
checkout=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$checkout" rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/quoll-reproducible.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  echo "check-reproducible: keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

sides=("$work/first/quoll" "$work/second/a/longer/path/quoll-copy")
for side in "${sides[@]}"; do
  mkdir -p "$(dirname "$side")"
  git clone -q --no-local "$checkout" "$side"
  git -C "$side" checkout -q --detach "$commit"
  # The release holds only the programs: configured without the test suite,
  # each side builds half as much. `make dist` keeps this configuration.
  deps=$("$side/scripts/windows-deps.sh")
  cmake -S "$side" -B "$side/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOLL_TESTS=OFF >/dev/null
  cmake -S "$side" -B "$side/build-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOLL_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$side/cmake/mingw-w64.cmake" -DQUOLL_WINDOWS_DEPS="$deps" >/dev/null
  echo "check-reproducible: make dist in $side (log: $side.log)"
  if ! make -C "$side" dist >"$side.log" 2>&1; then
    tail -n 30 "$side.log" >&2
    echo "check-reproducible: make dist failed in $side" >&2
    exit 1
  fi
done

first=${sides[0]}/dist
second=${sides[1]}/dist
for side in "$first" "$second"; do
  echo "== $side/SHA256SUMS"
  cat "$side/SHA256SUMS"
done
if cmp -s "$first/SHA256SUMS" "$second/SHA256SUMS"; then
  echo "check-reproducible: the two builds of $commit are identical"
  exit 0
fi
name=$(diff <(sort -k2 "$first/SHA256SUMS") <(sort -k2 "$second/SHA256SUMS") |
       awk '/^[<>]/ { print $3; exit }')
echo "check-reproducible: $name differs between the two builds" >&2
if command -v diffoscope >/dev/null; then
  diffoscope "$first/$name" "$second/$name" | head -n 80 >&2 || true
fi
exit 1
