#!/usr/bin/env bash
# Builds the server's image from the package build and runs it under docker as
# an operator would: read-only, every capability dropped, no new privileges,
# as the image's own user, on the host network. Checks the image's settings
# and that it holds nothing but the server and what it links; that the server
# answers /api/index as uid 65532; that `docker stop` lets it send the answers
# in flight and ends it with status 0; and that `docker logs` holds every
# line. Runs against a daemon of its own, whose host network is a namespace's
# loopback:
#   scripts/with-docker.sh deploy/image/test-image.sh PACKAGE_DIR
set -euo pipefail

package_dir=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
layout=$package_dir/image
readonly image=vorlmark-server:test uid=65532
# Index requests sent one after another, then pipelined on one connection
# that reads nothing until the server is told to stop: far more answers than
# the connection's buffers hold, so that some are still on their way then.
readonly sequential=100 pipelined=20000

fail() { echo "test-image: FAIL: $*" >&2; exit 1; }
step() { echo "test-image: $*"; }

[[ ${DOCKER_HOST:-} == unix://* ]] || fail "no daemon of its own: run it under scripts/with-docker.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$here/build-image.sh" "$package_dir" "$layout"
step "loading the image into docker"
skopeo copy --quiet --dest-daemon-host "$DOCKER_HOST" "oci:$layout:latest" "docker-daemon:$image" ||
  fail "skopeo cannot load the image"

settings=$(docker image inspect --format '{{.Config.User}} {{json .Config.Entrypoint}} {{json .Config.ExposedPorts}}' "$image")
[[ $settings == "$uid:$uid [\"/usr/bin/vorl_server\"] {\"8080/tcp\":{}}" ]] ||
  fail "the image's user, entry point or ports are not the server's: $settings"

# Nothing but the server, its libraries and loader, their copyright files and
# the user's entry: no shell, no package manager. docker adds the empty files
# it mounts over in every container.
docker create --name contents "$image" >/dev/null
unexpected=$(docker export contents | tar -tv | awk '/^-/ { print $NF }' |
  grep -v -x -E 'usr/bin/vorl_server|usr/share/doc/[^/]+/copyright|.*\.so(\.[0-9]+)*|etc/(passwd|group)' |
  grep -v -x -E '\.dockerenv|dev/console|etc/(hostname|hosts|resolv\.conf)' || true)
[[ -z $unexpected ]] || fail "the image holds more than the server needs: $unexpected"

step "running the image read-only, without capabilities or new privileges"
docker run --detach --name server --network host --read-only --cap-drop ALL \
  --security-opt no-new-privileges "$image" >/dev/null
for _ in $(seq 100); do
  answer=$(curl -s -i --max-time 10 http://127.0.0.1:8080/api/index) && break
  sleep 0.1
done
grep -q '^HTTP/1.1 200' <<<"$answer" || fail "the server does not answer: $(docker logs server 2>&1)"
grep -q '"AtlasLoot"' <<<"$answer" || fail "the body is not the catalogue: $answer"

pid=$(docker inspect --format '{{.State.Pid}}' server)
ids=$(grep -E '^(Uid|Gid):' "/proc/$pid/status" | tr -s '\t' ' ')
[[ $ids == "Uid: $uid $uid $uid $uid"$'\n'"Gid: $uid $uid $uid $uid" ]] || fail "the server does not run as $uid: $ids"

step "$sequential requests, then $pipelined pipelined ones read only after 'docker stop'"
urls=()
for _ in $(seq "$sequential"); do urls+=(http://127.0.0.1:8080/api/index); done
statuses=$(curl -s --max-time 30 -o /dev/null -w 'status %{http_code}\n' "${urls[@]}" | grep -c '^status 200$' || true)
((statuses == sequential)) || fail "$statuses of $sequential requests answered with 200"

exec 3<>/dev/tcp/127.0.0.1/8080
printf 'GET /api/index HTTP/1.1\r\nHost: x\r\n\r\n%.0s' $(seq "$pipelined") >&3 &
# The server's side of the connection holds requests it has not read and
# answers the client has not taken.
blocked=false
for _ in $(seq 100); do
  read -r unread unsent < <(ss -Htn state established '( sport = :8080 )' | awk '{ print $1, $2 }') || true
  ((unread > 0 && unsent > 0)) && { blocked=true; break; }
  sleep 0.1
done
$blocked || fail "the server never waited on the client"

# Without the connection, which would stay open as long as docker stop runs.
docker stop server >/dev/null 3<&- &
stopping=$!
for _ in $(seq 100); do
  docker logs server 2>&1 | grep 'Stopping on SIGTERM' >/dev/null && break
  sleep 0.1
done
timeout 30 cat <&3 >"$work/answers" || fail "the connection was reset after $(grep -c '^HTTP/1.1 200' "$work/answers") answers"
exec 3<&-
wait "$stopping" || fail "docker stop failed"
status=$(docker inspect --format '{{.State.ExitCode}}' server)
((status == 0)) || fail "the server ended with status $status"
answers=$(grep -c '^HTTP/1.1 200' "$work/answers" || true)
bodies=$(grep -o '"AtlasLoot"' "$work/answers" | wc -l)
((answers > 0 && bodies == answers)) || fail "$answers answers in flight, $bodies of them whole"

step "checking docker's log of the server"
docker logs server >/dev/null 2>"$work/log" || fail "docker holds no log of the server: $(cat "$work/log")"
# The first answer, the sequential ones, and every pipelined one the server
# took before it stopped: each logged on arrival and on completion, between
# the two start-up lines and the stop, and nothing else.
requests=$((1 + sequential + answers))
arrivals=$(grep -c '\] GET /api/index ' "$work/log" || true)
completions=$(grep -c '\] Completed in ' "$work/log" || true)
lines=$(wc -l <"$work/log")
((arrivals == requests && completions == requests && lines == 2 * requests + 3)) ||
  fail "$requests requests answered; $arrivals arrivals and $completions completions in $lines lines logged"
[[ $(head -n 2 "$work/log") == *"Starting Vorlmark server version: "*$'\n'*"Listening on http://localhost:8080" ]] ||
  fail "the start-up lines are missing: $(head -n 2 "$work/log")"
grep -q 'Stopping on SIGTERM' "$work/log" || fail "the stop is not logged"
step "PASS: $requests requests, $answers of them in flight at the stop"
