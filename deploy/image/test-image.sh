#!/usr/bin/env bash
# Builds the server's image index from the amd64 and arm64 packages and checks
# it: one image for each, as linux/amd64 and linux/arm64, each holding nothing
# but its own architecture's server and what it links, with the server's
# settings. Runs the arm64 image's server under qemu-aarch64 on the image's
# own files, as the image's user. Runs the host's image under docker as an
# operator would: read-only, every capability dropped, no new privileges, as
# the image's own user, on the host network. Checks that the server answers
# /api/index as uid 65532; that `docker stop` lets it send the answers in
# flight and ends it with status 0; and that `docker logs` holds every line.
# Runs against a daemon of its own, whose host network is a namespace's
# loopback, where the emulated server listens too:
#   scripts/with-docker.sh deploy/image/test-image.sh PACKAGE_DIR ARM64_PACKAGE_DIR
set -euo pipefail

package_dir=$(realpath "$1")
arm64_package_dir=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
layout=$package_dir/image
readonly image=vorlmark-server:test uid=65532
# Index requests sent one after another, then pipelined on one connection
# that reads nothing until the server is told to stop: far more answers than
# the connection's buffers hold, so that some are still on their way then.
readonly sequential=100 pipelined=20000
# What `file` says of each architecture's programs and libraries.
declare -A machine=([amd64]="x86-64" [arm64]="ARM aarch64")

fail() { echo "test-image: FAIL: $*" >&2; exit 1; }
step() { echo "test-image: $*"; }

[[ ${DOCKER_HOST:-} == unix://* ]] || fail "no daemon of its own: run it under scripts/with-docker.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The emulated server, as its own user, reads the image's files in here.
chmod 0755 "$work"

"$here/build-image.sh" "$package_dir" "$arm64_package_dir"

# The first answer to /api/index on the namespace's loopback, once the server
# listens; none after about 30 s of tries.
first_answer() {
  for _ in $(seq 300); do
    curl -s -i --max-time 10 http://127.0.0.1:8080/api/index && return 0
    sleep 0.1
  done
  return 1
}
# check_answer ANSWER LOG: the answer is the catalogue, or the server's log
# says why not.
check_answer() {
  grep -q '^HTTP/1.1 200' <<<"$1" || fail "the server does not answer: $2"
  grep -q '"AtlasLoot"' <<<"$1" || fail "the body is not the catalogue: $1"
}

step "checking the index and its images"
blob() { cat "$layout/blobs/sha256/${1#sha256:}"; }
refs=$(jq -r '.manifests[] | .annotations["org.opencontainers.image.ref.name"] + " " + .digest' "$layout/index.json" | sort)
tag=$(dpkg-deb -f "$(ls -t "$package_dir"/vorlmark-server_*.deb | head -n 1)" Version)
index=$(head -n 1 <<<"$refs" | cut -d ' ' -f 2)
[[ $refs == "${tag//+/_} $index"$'\n'"latest $index" ]] || fail "the layout does not tag one index with the version and latest: $refs"
platforms=$(blob "$index" | jq -r '.manifests[] | .platform.os + "/" + .platform.architecture' | sort | paste -s -d ' ')
[[ $platforms == "linux/amd64 linux/arm64" ]] || fail "the index is not for linux/amd64 and linux/arm64: $platforms"

declare -A configs
for arch in amd64 arm64; do
  manifest=$(blob "$index" | jq -r --arg arch "$arch" '.manifests[] | select(.platform.architecture == $arch) | .digest')
  configs[$arch]=$(blob "$(blob "$manifest" | jq -r .config.digest)")
  settings=$(jq -r '[.os, .architecture, .config.User, (.config.Entrypoint | tojson), (.config.ExposedPorts | keys | join(","))] | join(" ")' <<<"${configs[$arch]}")
  [[ $settings == "linux $arch $uid:$uid [\"/usr/bin/vorl_server\"] 8080/tcp" ]] ||
    fail "the $arch image's platform, user, entry point or ports are not the server's: $settings"
  root=$work/root-$arch
  mkdir "$root"
  for layer in $(blob "$manifest" | jq -r '.layers[].digest'); do
    tar -x -f "$layout/blobs/sha256/${layer#sha256:}" -C "$root"
  done
  # Nothing but the server, its libraries and loader, their copyright files
  # and the user's entry: no shell, no package manager.
  unexpected=$(cd "$root" && find . -type f -printf '%P\n' |
    grep -v -x -E 'usr/bin/vorl_server|usr/share/doc/[^/]+/copyright|.*\.so(\.[0-9]+)*|etc/(passwd|group)' || true)
  [[ -z $unexpected ]] || fail "the $arch image holds more than the server needs: $unexpected"
  # Every program and library is of the image's architecture.
  others=$(cd "$root" && find . -type f \( -name vorl_server -o -name '*.so*' \) -exec file {} + | grep -v -F "${machine[$arch]}" || true)
  [[ -z $others ]] || fail "the $arch image holds files of another architecture: $others"
done

step "running the arm64 image's server under qemu-aarch64, as the image's user"
# Emulated by hand rather than through a binfmt_misc handler, which docker
# would need: a handler is the whole machine's, and its file system may not
# even be mounted. qemu's -L finds each path the server opens in the image's
# root first, and else on the host, so the host's arm64 libraries are hidden
# in a mount namespace of the server's own (with /usr merged, /lib's are the
# same folder): only the image's can load. The network is this test's.
IFS=: read -r user group <<<"$(jq -r .config.User <<<"${configs[arm64]}")"
entrypoint=$(jq -r '.config.Entrypoint[0]' <<<"${configs[arm64]}")
unshare --mount sh -c 'mount -t tmpfs -o ro,size=1m tmpfs /usr/lib/aarch64-linux-gnu && exec "$@"' hide \
  setpriv --reuid "$user" --regid "$group" --clear-groups --no-new-privs \
  qemu-aarch64 -L "$work/root-arm64" "$work/root-arm64$entrypoint" 2>"$work/arm64.log" &
emulated=$!
answer=$(first_answer) || true
check_answer "$answer" "$(cat "$work/arm64.log")"
kill -TERM "$emulated"
status=0
wait "$emulated" || status=$?
((status == 0)) || fail "the emulated server ended with status $status: $(cat "$work/arm64.log")"
[[ $(cat "$work/arm64.log") == *"Starting Vorlmark server version: "*"Listening on http://localhost:8080"*"] GET /api/index "*"Stopping on SIGTERM"* ]] ||
  fail "the emulated server's log misses its start, the request or the stop: $(cat "$work/arm64.log")"

step "loading the host's image into docker"
skopeo copy --quiet --dest-daemon-host "$DOCKER_HOST" "oci:$layout:latest" "docker-daemon:$image" ||
  fail "skopeo cannot load the image"
platform=$(docker image inspect --format '{{.Os}}/{{.Architecture}}' "$image")
[[ $platform == "linux/$(dpkg --print-architecture)" ]] || fail "docker got the $platform image"

step "running the image read-only, without capabilities or new privileges"
docker run --detach --name server --network host --read-only --cap-drop ALL \
  --security-opt no-new-privileges "$image" >/dev/null
answer=$(first_answer) || true
check_answer "$answer" "$(docker logs server 2>&1)"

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
