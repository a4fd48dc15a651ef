#!/usr/bin/env bash
# Runs a test program of a sanitizer build; the asan and tsan presets make it
# the launcher of every test program. Every process the test starts, the
# server among them, writes its sanitizer reports to files of this run
# rather than to standard error, where a server's report would be only
# another line in the log its test reads. Any report fails the test,
# whatever the test itself concluded.
#   tests/run-sanitized.sh PROGRAM [ARGUMENT...]
set -uo pipefail

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# The first error ends the process that made it, with a stack trace.
options="log_path=$reports/report:halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS=$options UBSAN_OPTIONS=$options TSAN_OPTIONS=$options

# Without address-space randomisation: ThreadSanitizer cannot map its shadow
# memory on kernels that randomise more address bits than it expects.
setarch "$(uname -m)" --addr-no-randomize "$@"
status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.* >&2
  echo "run-sanitized: a sanitizer reported an error in $* or a program it started" >&2
  exit 1
fi
exit $status
