#!/usr/bin/env bash
# The slowest tests of the CTest runs whose output logs (ctest --output-log,
# a preset's outputLogFile) are given, slowest first.
#   scripts/slowest-tests.sh LOG...
set -euo pipefail

logs=()
for log in "$@"; do [[ -r $log ]] && logs+=("$log"); done
((${#logs[@]} > 0)) || exit 0
echo "time: the slowest tests:"
# Each test's line: "3/40 Test #12: NAME ......   Passed    1.23 sec". The
# last stage reads all that sort writes: one that stopped reading early would
# end sort with SIGPIPE, and this report, under pipefail, with it.
awk '/ Test +#[0-9]+: / && $NF == "sec" { sub(/^.* Test +#[0-9]+: /, ""); name = $1; printf "%8.1f s  %s\n", $(NF - 1), name }' \
  "${logs[@]}" | sort -rn | awk 'NR <= 8'
