#!/usr/bin/env bash
# Runs two parts of a longer run at once, where one leaves cores the other
# can use: the compiler builds while apt fetches and unpacks. (Compiling
# beside the package tests instead made both slower on two cores.) The first
# part's output comes as it runs, the second's after it; each says how long
# it took. Fails if either fails.
#   scripts/side-by-side.sh FIRST SECOND
# FIRST and SECOND are command lines, as the Makefile writes them.
set -uo pipefail

(($# == 2)) || { echo "usage: $0 FIRST SECOND" >&2; exit 2; }
log=$(mktemp) second_seconds=$(mktemp)
trap 'rm -f "$log" "$second_seconds"' EXIT
(
  SECONDS=0
  bash -c "$2"
  status=$?
  echo "$SECONDS" >"$second_seconds"
  exit "$status"
) >"$log" 2>&1 &
second=$!
SECONDS=0
bash -c "$1"
first_status=$?
echo "side-by-side: '$1' took $SECONDS s"
wait "$second"
second_status=$?
cat "$log"
echo "side-by-side: '$2' took $(cat "$second_seconds") s"
((first_status == 0)) || exit "$first_status"
((second_status == 0)) || { echo "side-by-side: FAIL: '$2' failed" >&2; exit "$second_status"; }
