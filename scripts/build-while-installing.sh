#!/usr/bin/env bash
# `make build` while the rest of what the tests need is installed: apt's time
# goes mostly on fetching and unpacking, on one core at most, and the
# compiler has both. Run once what the build itself needs is installed
# (scripts/install-deps.sh build). The installation's output follows the
# build's; either failing fails this.
#   scripts/build-while-installing.sh
set -uo pipefail

cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bash scripts/install-deps.sh test >"$log" 2>&1 &
installing=$!
"${MAKE:-make}" --no-print-directory build
built=$?
wait "$installing"
installed=$?
cat "$log"
((installed == 0)) || { echo "build-while-installing: FAIL: the installation failed" >&2; exit "$installed"; }
exit "$built"
