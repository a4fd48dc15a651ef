#!/usr/bin/env bash
# Runs a command against a docker daemon of its own, started for it and
# stopped after: Debian's dockerd with a containerd of its own and runc, their
# data, state and sockets in a temporary folder. Daemons and command share
# namespaces of their own: a network one, whose loopback is all that the
# containers' host network reaches (no bridge, no firewall rules), and mount
# and process ones, so that nothing they mount or start outlives them. The
# command finds the daemon through DOCKER_HOST; its status is the script's.
#   scripts/with-docker.sh COMMAND [ARG...]
set -euo pipefail

# Not yet in namespaces of its own: start again as the first process of new
# ones. When that process ends, the kernel ends every other one inside.
if (($$ != 1)); then
  exec unshare --net --mount --pid --fork --kill-child --mount-proc "$0" "$@"
fi

fail() { echo "with-docker: $*" >&2; exit 1; }

# Debian's daemon and client, ahead of any other installation.
export PATH=/usr/sbin:/usr/bin:$PATH
work=$(mktemp -d)
cleanup() {
  # dockerd stops its containers as it ends; then containerd may end.
  for pid in ${dockerd:-} ${containerd:-}; do
    if kill "$pid" 2>/dev/null; then wait "$pid" || true; fi
  done
  # A daemon that did not end cleanly may have left mounts, seen only in this
  # mount namespace: detach them before removing the folder beneath.
  awk -v work="$work" 'index($5, work) == 1 { print $5 }' /proc/self/mountinfo | sort -r | xargs -r umount -l || true
  rm -rf "$work"
}
trap cleanup EXIT
# As the first process of its namespace, it gets no signal it does not catch.
trap 'exit 130' INT TERM

ip link set lo up

# Folders the daemons use whatever they are told, and that belong to the
# host's: the identity key dockerd 20.10 (Debian 12) writes into /etc/docker,
# the sockets of containerd's shims in /run/containerd, dockerd's plugin
# folder in /run/docker. What goes there stays in this mount namespace.
for dir in /etc/docker /run/containerd /run/docker; do
  mkdir -p "$dir"
  mount -t tmpfs -o size=1m,mode=0700 tmpfs "$dir"
done

# containerd without Kubernetes' runtime interface, which dockerd does not
# use, nor the folder for add-on programs it would make under /opt.
cat >"$work/containerd.toml" <<EOF
version = 2
root = "$work/containerd"
state = "$work/containerd-state"
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.internal.v1.opt"]
[grpc]
  address = "$work/containerd.sock"
EOF
containerd --config "$work/containerd.toml" >"$work/containerd.log" 2>&1 &
containerd=$!

# An empty configuration file, so that the host daemon's is not read. Without
# a bridge and firewall rules there is no network but the host's; cgroupfs
# keeps the containers out of the host's service manager.
echo '{}' >"$work/daemon.json"
dockerd --config-file "$work/daemon.json" --data-root "$work/docker" --exec-root "$work/docker-state" \
  --pidfile "$work/dockerd.pid" --host "unix://$work/docker.sock" --containerd "$work/containerd.sock" \
  --bridge=none --iptables=false --ip6tables=false --exec-opt native.cgroupdriver=cgroupfs \
  >"$work/dockerd.log" 2>&1 &
dockerd=$!
export DOCKER_HOST=unix://$work/docker.sock

for _ in $(seq 300); do
  docker version >/dev/null 2>&1 && break
  kill -0 "$dockerd" 2>/dev/null || break
  sleep 0.1
done
docker version >/dev/null 2>&1 ||
  fail "dockerd did not start: $(tail -n 5 "$work/dockerd.log") $(tail -n 5 "$work/containerd.log")"

# The daemon made no bridge and no firewall rule: the namespace holds its
# loopback alone.
links=$(ip -o link show | grep -v '^1: lo:' || true)
rules=$({ iptables-save && ip6tables-save; } | grep -E '^(-A|:[^ ]+ -)' || true)
[[ -z $links && -z $rules ]] || fail "dockerd made a network: $links $rules"

# Waited for in the background, so that a signal ends it at once.
"$@" &
wait $!
