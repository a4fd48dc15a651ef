#!/usr/bin/env bash
# Runs a phase of a longer run and says how long it took; with PHASE_TIMES
# set, also appends "LABEL<TAB>SECONDS" to that file, for a summary at the end.
#   scripts/timed.sh LABEL COMMAND [ARGUMENT...]
set -uo pipefail

label=$1
shift
SECONDS=0
"$@"
status=$?
echo "time: $label took ${SECONDS} s"
[[ -n ${PHASE_TIMES:-} ]] && printf '%s\t%s\n' "$label" "$SECONDS" >>"$PHASE_TIMES"
exit "$status"
