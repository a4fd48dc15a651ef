#!/usr/bin/env bash
# Regenerates docs/vorl_client.png: the built client's window as it first
# appears, captured in a headless session. Needs ImageMagick's `import`
# (apt-get install imagemagick) and a build (make build).
#   scripts/screenshot-client.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."

output=${1:-docs/vorl_client.png}
command -v import >/dev/null ||
  { echo "screenshot-client: needs ImageMagick's import: apt-get install imagemagick" >&2; exit 1; }
[[ -x build/bin/vorl_client ]] || { echo "screenshot-client: run 'make build' first" >&2; exit 1; }

if [[ -z ${VORL_SCREENSHOT_SESSION:-} ]]; then
  VORL_SCREENSHOT_SESSION=1 exec scripts/headless-session.sh "$0" "$output"
fi

mkdir -p "$(dirname "$output")"
build/bin/vorl_client >/dev/null 2>&1 &
client=$!
trap 'kill "$client" 2>/dev/null || true' EXIT
window=$(timeout 10 xdotool search --sync --onlyvisible --pid "$client")
# Until the first frames are drawn the window is still blank.
sleep 1
import -window "$window" "$output"
echo "screenshot-client: wrote $output"
