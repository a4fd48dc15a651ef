#!/usr/bin/env bash
# The slowest tests of a build tree's last CTest run, slowest first.
#   scripts/slowest-tests.sh BUILD_DIR [COUNT]
set -euo pipefail

log=$1/Testing/Temporary/LastTest.log
[[ -r $log ]] || exit 0
echo "time: the slowest tests of $1:"
# Each test's section names it ("3/40 Test: NAME") and ends with its time.
# The last stage reads all that sort writes: one that stopped reading early
# would end sort with SIGPIPE, and this report, under pipefail, with it.
awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
     /^Test time = / { printf "%8.1f s  %s\n", $4, name }' "$log" | sort -rn | awk -v most="${2:-8}" 'NR <= most'
