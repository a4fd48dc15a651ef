#!/usr/bin/env bash
# Runs the server installed in a root file system, chrooted, in a private
# network namespace, and fails unless it answers /api/index with the
# catalogue. Its standard error goes to LOG (default: discarded).
#   scripts/serve-from-root.sh ROOT [USER:GROUP [LOG]]
set -euo pipefail
root=$1 user=${2:-0:0} log=${3:-/dev/null}

fail() { echo "serve-from-root: $*" >&2; exit 1; }

answer=$(unshare --net sh -c '
  ip link set lo up
  chroot --userspec="$2" "$1" /usr/bin/vorl_server 2>"$3" &
  server=$!
  status=1
  for _ in $(seq 100); do
    curl -s -i --max-time 5 http://127.0.0.1:8080/api/index && { status=0; break; }
    sleep 0.05
  done
  kill $server
  exit $status' sh "$root" "$user" "$log") || fail "the server in $root does not answer"
grep -q '^HTTP/1.1 200' <<<"$answer" || fail "unexpected answer: $answer"
grep -q '"AtlasLoot"' <<<"$answer" || fail "the body is not the catalogue: $answer"
