#!/usr/bin/env bash
# Runs the server installed in a root file system, chrooted, in a private
# network namespace, and fails unless it answers /api/index with the
# catalogue.
#   scripts/serve-from-root.sh ROOT
set -euo pipefail
root=$1

fail() { echo "serve-from-root: $*" >&2; exit 1; }

answer=$(unshare --net sh -c '
  ip link set lo up
  chroot "$1" /usr/bin/vorl_server 2>/dev/null &
  server=$!
  status=1
  for _ in $(seq 100); do
    curl -s -i --max-time 5 http://127.0.0.1:8080/api/index && { status=0; break; }
    sleep 0.05
  done
  kill $server
  exit $status' sh "$root") || fail "the server in $root does not answer"
grep -q '^HTTP/1.1 200' <<<"$answer" || fail "unexpected answer: $answer"
grep -q '"AtlasLoot"' <<<"$answer" || fail "the body is not the catalogue: $answer"
