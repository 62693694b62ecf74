#!/bin/sh
# Runs one unit-test program under Wine: run_unit_test.sh PROGRAM WINE...
# (WINE... is the build's cross-compiling emulator, `env WINEDEBUG=-all wine`).
#
# Wine now and then fails to start a program at all: it exits at once with a
# non-zero status and nothing printed, not even GoogleTest's first line. Such
# a start is retried once (and said so); a program that ran and failed is not.
program=$1
shift
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  "$@" "$program" >"$out" 2>&1
  status=$?
  cat "$out"
  if [ "$status" -eq 0 ] || grep -q '^\[==========\]' "$out"; then
    exit "$status"
  fi
  echo "run_unit_test.sh: Wine started $program with no output and status $status (attempt $attempt)" >&2
done
exit "$status"
