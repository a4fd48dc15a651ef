#!/usr/bin/env bash
# Checks the scale-out example: both instances answer through the balancer, and
# stopping one of them under load loses no request.
#   deploy/test-scale-out.sh SERVER_BINARY
# Runs itself in private network and mount namespaces, so its veths, addresses
# and port 8080 never touch the host's.
set -euo pipefail

if [[ -z ${VORL_IN_PRIVATE_NAMESPACE:-} ]]; then
  VORL_IN_PRIVATE_NAMESPACE=1 exec unshare --net --mount "$0" "$@" ||
    { echo "test-scale-out: cannot create a private network namespace (unshare --net --mount): run as root" >&2; exit 1; }
fi

server=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
export VORL_DEPLOY_DIR=$(mktemp -d)
trap '"$here/scale-out.sh" down; rm -rf "$VORL_DEPLOY_DIR"' EXIT
ip link set lo up
"$here/scale-out.sh" up "$server"

expected_length=392
requests=400
stop_after=150
failures=0
for ((i = 1; i <= requests; i++)); do
  # Stop instance a while requests keep coming.
  ((i == stop_after)) && kill "$(cat "$VORL_DEPLOY_DIR/a.pid")"
  answer=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 5 http://127.0.0.1:8080/api/index) || true
  [[ "$answer" == "200 $expected_length" ]] || { failures=$((failures + 1)); echo "request $i: $answer" >&2; }
done

served_by() { grep -c ' GET /api/index ' "$VORL_DEPLOY_DIR/$1.log" || true; }
echo "requests: $requests, failed: $failures, served by a: $(served_by a), by b: $(served_by b)"
[[ $failures -eq 0 ]] || { echo "FAIL: $failures requests were lost" >&2; exit 1; }
[[ $(served_by a) -gt 0 && $(served_by b) -gt 0 ]] || { echo "FAIL: an instance answered nothing" >&2; exit 1; }
echo "PASS"
