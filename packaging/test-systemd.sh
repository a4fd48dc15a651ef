#!/usr/bin/env bash
# Boots a minimal Debian root with systemd and the server package in a
# container on a network of its own, the server on one CPU and journald on
# another, and checks the server as an operator would: the socket starts it
# and it answers on IPv4 and on IPv6; three restarts of the service and an
# upgrade of the package through apt, from the signed repository a release
# publishes (served by nginx on the container's network), under clients that
# each open a new connection per request, fail no request and leave the
# units enabled; the journal holds both lines of every answered
# request, and neither journald nor the server dropped any; `systemctl stop`
# ends it with Result=success; a stop while journald is behind leaves every
# line in the journal or counted as dropped; `systemd-analyze security`
# rates its exposure at most 1.2; purging the package leaves none of its
# files. LOAD_CLIENT is tests/load_client.cpp's program.
#   packaging/test-systemd.sh PACKAGE_DIR LOAD_CLIENT
set -euo pipefail

package_dir=$(realpath "$1") load_client=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
root=$package_dir/systemd-root
# shellcheck source=packaging/booted-root.sh
. "$here/booted-root.sh"
# shellcheck source=release/apt-checks.sh
. "$here/../release/apt-checks.sh"
work=$(mktemp -d)
# nginx's workers, unprivileged, serve the repository from it.
chmod 0755 "$work"
load_pid='' nginx_pid=''
trap 'kill $load_pid $nginx_pid 2>/dev/null; stop_booted_root; rm -rf "$work"' EXIT

step() { echo "test-systemd: $*"; }
fail() { echo "test-systemd: FAIL: $*" >&2; exit 1; }

server_deb=$(ls -t "$package_dir"/vorlmark-server_*.deb 2>/dev/null | head -n 1)
[[ -n $server_deb ]] || fail "no server package in $package_dir: run 'make package' first"

# The version before this one: the same package with a lower version.
version=$(dpkg-deb -f "$server_deb" Version)
previous_version=${version%+deb*}~previous+${version##*+}
dpkg-deb -R "$server_deb" "$work/previous"
sed -i "s/^Version: .*/Version: $previous_version/" "$work/previous/DEBIAN/control"
dpkg-deb -b "$work/previous" "$work/previous.deb" >/dev/null
step "installing $previous_version into a fresh root with systemd"
"$here/fresh-root.sh" "$root" systemd,systemd-sysv,dbus "$work/previous.deb"

# The upgrade comes from this version's repository, signed with a throwaway
# key, which the root trusts as a user's would: by its keyring and sources
# file. The container's network reaches nothing else, Debian's archive
# neither.
repository_port=8081
mkdir -p "$work/packages"
cp "$server_deb" "$work/packages/"
VORL_RELEASE_GNUPGHOME=$work/gnupg VORL_RELEASE_KEY=$("$here/../release/throwaway-key.sh" "$work/gnupg" release) \
  VORL_RELEASE_URL=http://127.0.0.1:$repository_port "$here/../release/make-repository.sh" "$work/repository" \
  "$work/packages" >/dev/null || fail "cannot make the repository"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*
cp "$work/repository/vorlmark-$release.sources" "$root/etc/apt/sources.list.d/vorlmark.sources"
cp "$work/repository/vorlmark-archive-keyring.gpg" "$root/usr/share/keyrings/"
write_repository_nginx_conf "$work/nginx" "$work/repository" "$repository_port"

# The server runs on one core, journald and the clients on the other. On two
# cores shared by all three, the server answers faster than journald stores
# its lines, which then lag seconds behind: the lines a server still holds
# when a restart stops it are lost. On cores of their own journald keeps up
# (bench/journal).
(($(nproc) >= 2)) || fail "needs two CPUs: one for the server, one for journald and the clients"
server_cpu=0 journald_cpu=1
pin_service "$root" vorl_server.service "$server_cpu"
pin_service "$root" systemd-journald.service "$journald_cpu"

step "booting it"
boot_root "$root" "$root.console.log"

command -v nginx >/dev/null || fail "nginx is missing: install nginx"
nsenter --target "$booted_root_leader" --net -- nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!

step "checking that the socket starts the server and that it answers on IPv4 and on IPv6"
# Stopping the service alone leaves the socket listening.
in_booted_root systemctl stop vorl_server.service 2>/dev/null || fail "systemctl stop failed"
for address in 127.0.0.1 '[::1]'; do
  status=$(in_booted_network curl -s -g --max-time 10 -o "$work/index" -w '%{http_code}' "http://$address:8080/api/index") ||
    fail "nothing answers on $address port 8080"
  [[ $status == 200 ]] && grep -q '"AtlasLoot"' "$work/index" || fail "unexpected answer on $address: $status $(cat "$work/index")"
  [[ $(in_booted_root systemctl is-active vorl_server.service) == active ]] || fail "the socket did not start the service"
done
checks=2 # the requests above, logged like the load's

main_pid() { in_booted_root systemctl show -P MainPID vorl_server.service; }
# Each step under load must leave a new server running.
expect_new_server() {
  local pid
  pid=$(main_pid)
  [[ $pid != 0 && $pid != "$1" ]] || fail "$2 did not start a new server"
}

step "restarting the service three times and upgrading the package through apt under load"
# Four clients until the steps have ended (stopped then, at most 120 s or ten
# million requests): the steps' own time varies with the machine's load.
# nsenter becomes the client, so that it can be stopped.
taskset -c "$journald_cpu" nsenter --target "$booted_root_leader" --net -- "$load_client" 4 10000000 120 "$work/index" \
  >"$work/load" &
load_pid=$!
# systemd's start limit (by default five starts in 10 s) would fail the
# service and close its socket: with the boot's and the socket's starts, the
# steps stay under it.
for restart in 1 2 3; do
  sleep 3.5
  before=$(main_pid)
  in_booted_root systemctl restart vorl_server.service || fail "restart $restart failed"
  expect_new_server "$before" "restart $restart"
done
sleep 3.5
before=$(main_pid)
{ in_booted_root apt-get update -q && in_booted_root apt-get install -y -q vorlmark-server; } >"$root.upgrade.log" 2>&1 ||
  fail "the upgrade failed, see $root.upgrade.log"
[[ $(in_booted_root dpkg-query -W -f '${Version}' vorlmark-server) == "$version" ]] ||
  fail "apt did not upgrade $previous_version to $version, see $root.upgrade.log"
expect_new_server "$before" "the upgrade"
for unit in vorl_server.socket vorl_server.service; do
  [[ $(in_booted_root systemctl is-enabled "$unit") == enabled ]] || fail "the upgrade left $unit disabled"
done
kill -0 "$load_pid" 2>/dev/null || fail "the load ended before the upgrade did: $(cat "$work/load")"
sleep 1
kill -TERM "$load_pid"
wait "$load_pid" || fail "requests failed under restarts and the upgrade: $(cat "$work/load")"
load_pid=''
answered=$(sed -n 's/^answered=\([0-9]*\) .*/\1/p' "$work/load")
[[ $answered -gt 0 ]] || fail "the load answered nothing: $(cat "$work/load")"
step "load: $(cat "$work/load")"

step "stopping the service"
in_booted_root systemctl stop vorl_server.service || fail "systemctl stop failed"
result=$(in_booted_root systemctl show -P Result vorl_server.service)
exit_status=$(in_booted_root systemctl show -P ExecMainStatus vorl_server.service)
[[ $result == success && $exit_status == 0 ]] || fail "the service stopped with Result=$result, exit status $exit_status"

step "checking that the journal holds both lines of every request"
expected=$((answered + checks))
# Once journald has taken in every line sent before; in case it has not, the
# lines are counted again.
for _ in 1 2 3; do
  in_booted_root journalctl --sync
  # Also the most lines journald took in one second (short-unix begins with
  # the time it received the line).
  read -r arrivals completions dropped busiest_second < <(in_booted_root journalctl -q -u vorl_server -o short-unix |
    awk '/\] GET \/api\/index /{a++} /\] Completed in /{c++} /Log: dropped/{d++} {n[int($1)]++}
         END{for (s in n) if (n[s] > m) m = n[s]; print a+0, c+0, d+0, m+0}')
  ((arrivals < expected || completions < expected)) || break
  sleep 2
done
# journald's notice that it suppressed lines, whichever service sent them.
suppressed=$(in_booted_root journalctl -q -o cat MESSAGE_ID=a596d6fe7bfa4994828e72309e95d61e)
step "the journal holds $arrivals arrival and $completions completion lines of $expected requests;" \
  "it took up to $busiest_second lines in one second"
[[ -z $suppressed ]] || fail "journald suppressed lines: $suppressed"
((dropped == 0)) || fail "the server dropped lines it could not write"
((arrivals == expected && completions == expected)) ||
  fail "the journal holds $arrivals arrival and $completions completion lines for $expected answered requests"

step "stopping the service while journald is behind"
# journald paused while the server answers, and still paused when the stop
# comes: the server must write what journald takes once it goes on, and
# count the rest, so the journal's lines and the reported drops together
# are two for every answered request, with the start and stop lines.
in_booted_root systemctl start vorl_server.service || fail "the service did not start"
invocation=$(in_booted_root systemctl show -P InvocationID vorl_server.service)
in_booted_root systemctl kill --signal=SIGSTOP systemd-journald.service
taskset -c "$journald_cpu" nsenter --target "$booted_root_leader" --net -- "$load_client" 4 1000000 12 "$work/index" \
  >"$work/load" || fail "requests failed while journald was paused: $(cat "$work/load")"
answered=$(sed -n 's/^answered=\([0-9]*\) .*/\1/p' "$work/load")
in_booted_root systemctl stop vorl_server.service &
stop_pid=$!
sleep 3
in_booted_root systemctl kill --signal=SIGCONT systemd-journald.service
wait "$stop_pid" || fail "systemctl stop failed while journald was behind"
result=$(in_booted_root systemctl show -P Result vorl_server.service)
[[ $result == success ]] || fail "the service stopped behind journald with Result=$result"
in_booted_root journalctl --sync
read -r written dropped < <(in_booted_root journalctl -q -o cat "_SYSTEMD_INVOCATION_ID=$invocation" |
  awk '/^[0-9\/]+ [0-9:]+ Log: dropped [0-9]+ lines? the log could not take$/{d += $5; next} {w++} END{print w+0, d+0}')
step "answered $answered requests; the journal holds $written of the server's lines, and it reported $dropped dropped"
# Starting, Listening and Stopping besides the requests' lines.
((written + dropped == 2 * answered + 3)) ||
  fail "$written lines written and $dropped dropped, not the $((2 * answered + 3)) the server logged"

step "rating the service's exposure"
exposure=$(in_booted_root systemd-analyze security --no-pager vorl_server.service |
  sed -n 's/^.*Overall exposure level for vorl_server.service: \([0-9.]*\).*$/\1/p')
step "exposure $exposure"
awk -v exposure="$exposure" 'BEGIN { exit !(exposure != "" && exposure <= 1.2) }' ||
  fail "systemd-analyze security rates the service's exposure ${exposure:-unknown}, over 1.2"
step "purging the package"
# The CPU pin is this test's own, not the package's.
rm -r "$root/etc/systemd/system/vorl_server.service.d"
mapfile -t package_files < <(in_booted_root dpkg -L vorlmark-server)
in_booted_root apt-get purge -y -q vorlmark-server >"$root.purge.log" 2>&1 || fail "the package does not purge, see $root.purge.log"
for file in "${package_files[@]}"; do
  [[ -d $root$file || ! -e $root$file ]] || fail "purging left $file behind"
done
leftovers=$(cd "$root" && find etc/systemd var/lib/systemd -name 'vorl_server*' 2>/dev/null)
[[ -z $leftovers ]] || fail "purging left the units' links or state behind: $leftovers"
step "PASS in $SECONDS s"
