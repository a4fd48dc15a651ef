#!/usr/bin/env bash
# Start-up benchmark of the desktop client: time from start to its window
# being mapped and to its first frame, and resident memory once it has drawn,
# next to a bare window with one label built the same way (the floor). The
# two alternate run by run. Runs in a headless session.
#   bench/client/run.sh [RUNS]    (default 10)
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-10}
make --no-print-directory build >/dev/null
exec scripts/headless-session.sh build/bin/vorl_startup_probe "$runs" \
  build/bin/vorl_client build/bin/vorl_bare_window
