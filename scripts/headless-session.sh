#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a virtual X display (Xvfb)
# on a free display number and a private session bus, both ended with it.
# Tests, the screenshot and the benchmark of the desktop client run under it,
# so they need no desktop and never touch the caller's.
#   scripts/headless-session.sh COMMAND [ARGUMENT...]
set -euo pipefail

workdir=$(mktemp -d)
xvfb=
cleanup() {
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Xvfb chooses a free display itself and writes its number to descriptor 3
# once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$workdir/display" 2>"$workdir/xvfb.log" &
xvfb=$!
for _ in {1..100}; do
  [[ -s $workdir/display ]] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "headless-session: Xvfb did not start: $(tail -n 1 "$workdir/xvfb.log")" >&2
    exit 1
  fi
  sleep 0.05
done
[[ -s $workdir/display ]] || { echo "headless-session: Xvfb gave no display in 5 s" >&2; exit 1; }

export DISPLAY=":$(head -n 1 "$workdir/display")"
# The toolkit would prefer a Wayland compositor of the caller's session.
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY

# The bus daemon and the services it starts write to a log of their own, so
# the command's standard output and error carry only what the command writes;
# the log is shown when the command fails.
status=0
exec 4>&1 5>&2
dbus-run-session -- sh -c 'exec "$@" >&4 2>&5 4>&- 5>&-' session "$@" >"$workdir/bus.log" 2>&1 ||
  status=$?
if [[ $status -ne 0 && -s $workdir/bus.log ]]; then
  echo "headless-session: the session bus logged:" >&2
  cat "$workdir/bus.log" >&2
fi
exit "$status"
