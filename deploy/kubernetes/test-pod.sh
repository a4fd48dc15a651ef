#!/usr/bin/env bash
# Runs the Deployment's pod as the manifests describe it, under a real engine:
# Debian's podman (`podman kube play`) with crun, from the image `make image`
# built. Renders the kustomization as `kubectl apply -k` would, hands podman
# every object, and checks what the engine made of them: the server runs as
# 65532 with a read-only root, no capability, no new privileges and the
# default seccomp filter under the memory limit; podman's health check
# carries the liveness probe's timing; each probe's request succeeds as the
# kubelet would send it; stopping the pod within the grace period gives the
# server SIGTERM, its drain and status 0. Runs in network, mount and process
# namespaces of its own, with podman's storage, state and configuration in a
# temporary folder:
#   deploy/kubernetes/test-pod.sh IMAGE_LAYOUT
# IMAGE_LAYOUT is the OCI layout `make image` writes (build/package/image); its
# "latest" may be an image or an index that holds one for this machine.
set -euo pipefail

# Not yet in namespaces of its own: start again as the first process of new
# ones. When that process ends, the kernel ends every other one inside
# (conmon, the containers), and the mounts go with the namespace.
if (($$ != 1)); then
  exec unshare --net --mount --pid --fork --kill-child --mount-proc "$0" "$@"
fi

layout=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
readonly uid=65532

fail() { echo "test-pod: FAIL: $*" >&2; exit 1; }
step() { echo "test-pod: $*"; }

[[ -f $layout/index.json ]] || fail "no image layout at $layout: run 'make image' first"
export PATH=/usr/sbin:/usr/bin:$PATH
# shellcheck source=deploy/kubernetes/require-kubectl.sh
source "$here/require-kubectl.sh"
require_kubectl test-pod
work=$(mktemp -d)

# shellcheck source=scripts/podman-sandbox.sh
. "$here/../../scripts/podman-sandbox.sh"
podman_sandbox_config "$work"
cleanup() {
  podman pod rm --all --force --time 0 >/dev/null 2>&1 || true
  podman_sandbox_cleanup "$work"
}
trap cleanup EXIT
# As the first process of its namespace, it gets no signal it does not catch.
trap 'exit 130' INT TERM

ip link set lo up
# Folders podman, crun and the pod network's plugins use whatever they are
# told: the network namespaces' mount points, crun's state, under /var/lib
# CNI's address leases (podman 4) and the cache of image layers' digests, and
# /var/tmp for the infra container's image that podman builds. What goes there
# stays in this mount namespace.
podman_sandbox_mounts /run/netns /run/crun /var/lib /var/tmp
chmod 1777 /var/tmp

# The kustomization as a cluster gets it, but with one replica: podman 4
# publishes every replica's port 8080 on the host, where only one can bind
# it, and podman 5 runs a single replica whatever the count. The overlay
# keeps to what Debian 12's kubectl (1.20, with kustomize 2.0) reads too: the
# folder under bases, not resources, and the count in a patch, not replicas.
# Newer ones render it but warn that both fields are deprecated: their
# messages are shown only when it does not render.
deployment=$(kubectl annotate --local -f "$here/deployment.yaml" checked=yes -o 'jsonpath={.metadata.name}')
mkdir "$work/overlay"
cat >"$work/overlay/kustomization.yaml" <<EOF
apiVersion: kustomize.config.k8s.io/v1beta1
kind: Kustomization
bases:
  - $(realpath --relative-to="$work/overlay" "$here")
patchesStrategicMerge:
  - one-replica.yaml
EOF
cat >"$work/overlay/one-replica.yaml" <<EOF
apiVersion: apps/v1
kind: Deployment
metadata:
  name: $deployment
spec:
  replicas: 1
EOF
kubectl kustomize "$work/overlay" >"$work/manifests.yaml" 2>"$work/kustomize.log" ||
  fail "the kustomization does not render: $(cat "$work/kustomize.log")"
# A field of the rendered Deployment, at a JSONPath.
field() {
  kubectl annotate --local -f "$work/manifests.yaml" checked=yes -o "jsonpath={.kind}{\"\t\"}$1{\"\n\"}" |
    awk -F '\t' '$1 == "Deployment" { print $2 }'
}
container='{.spec.template.spec.containers[0]'
replicas=$(field '{.spec.replicas}')
[[ $replicas == 1 ]] || fail "the overlay left the Deployment ${replicas:-no} replicas, not 1"
image=$(field "$container.image}")

step "loading the image as $image"
id=$(podman pull --quiet "oci:$layout:latest") || fail "podman cannot load the image from $layout"
podman tag "$id" "$image"
[[ $(podman image inspect --format '{{.Os}}/{{.Architecture}}' "$id") == "linux/$(podman info --format '{{.Host.Arch}}')" ]] ||
  fail "podman took an image for another platform"

# Podman 4.7 and later publish no container port without a host port, so the
# pod can share this namespace's network. Earlier ones publish each one, which
# a host network refuses: their pod gets a bridge, inside this namespace.
version=$(podman version --format '{{.Client.Version}}')
network=(--network host)
if [[ $(printf '%s\n' "$version" 4.7 | sort -V | head -n 1) != 4.7 ]]; then
  network=()
fi
step "podman $version: kube play ${network[*]:-(a bridge)}"
podman kube play "${network[@]}" "$work/manifests.yaml" >"$work/play.log" 2>&1 ||
  fail "podman kube play failed: $(cat "$work/play.log")"

servers=$(podman ps --all --format '{{if not .IsInfra}}{{.Names}}{{end}}' | grep . || true)
[[ $(wc -w <<<"$servers") == 1 ]] || fail "podman made not one server container but: $servers $(cat "$work/play.log")"
server=$servers

# The probes as the kubelet sends them: a GET from outside the container to
# the pod's port (here on this namespace's loopback), answered with 2xx or 3xx
# within the probe's timeout.
probe() {
  local kind=$1 port path timeout
  port=$(field "$container.${kind}Probe.httpGet.port}")
  [[ $port =~ ^[0-9]+$ ]] || port=$(field "$container.ports[?(@.name==\"$port\")].containerPort}")
  path=$(field "$container.${kind}Probe.httpGet.path}")
  timeout=$(field "$container.${kind}Probe.timeoutSeconds}")
  curl -s -o /dev/null -w '%{http_code}' --max-time "${timeout:-1}" "http://127.0.0.1:$port$path" | grep -q '^[23]'
}
ready=false
for _ in $(seq 100); do
  probe readiness && { ready=true; break; }
  sleep 0.1
done
$ready || fail "the readiness probe never passed: $(podman logs "$server" 2>&1)"
probe liveness || fail "the liveness probe failed"
answer=$(curl -s --max-time 10 "http://127.0.0.1:$(field "$container.ports[0].containerPort}")/api/index")
grep -q '"AtlasLoot"' <<<"$answer" || fail "/api/index is not the catalogue: $answer"

step "checking the container's confinement"
pid=$(podman inspect --format '{{.State.Pid}}' "$server")
status=$(grep -E '^(Uid|Gid|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr -s '\t' ' ')
expected="Uid: $uid $uid $uid $uid
Gid: $uid $uid $uid $uid
CapInh: 0000000000000000
CapPrm: 0000000000000000
CapEff: 0000000000000000
CapBnd: 0000000000000000
CapAmb: 0000000000000000
NoNewPrivs: 1
Seccomp: 2"
[[ $status == "$expected" ]] || fail "the server is not confined as the manifests say: $status"
root_options=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo")
[[ $root_options == ro,* ]] || fail "the server's root is mounted $root_options"
memory_limit=$(podman inspect --format '{{.HostConfig.Memory}}' "$server")
((memory_limit == $(numfmt --from=iec-i <<<"$(field "$container.resources.limits.memory}")"))) ||
  fail "the memory limit is $memory_limit bytes"
# podman runs no readiness probe; the liveness probe becomes its health check,
# with the probe's period, timeout, failures and initial delay. Its command
# runs curl through /bin/sh inside the container, and the image holds
# neither: `podman healthcheck run` would find the server unhealthy and, under
# the pod's restart policy, restart it. Nothing here runs it.
health=$(podman inspect --format '{{.Config.Healthcheck.Interval}} {{.Config.Healthcheck.Timeout}} {{.Config.Healthcheck.Retries}} {{.Config.Healthcheck.StartPeriod}}' "$server")
liveness() { field "$container.livenessProbe.$1}"; }
timing="$(liveness periodSeconds)s $(liveness timeoutSeconds)s $(liveness failureThreshold) $(liveness initialDelaySeconds)s"
[[ $health == "$timing" ]] || fail "podman's health check runs at '$health', the liveness probe at '$timing'"

# Kubernetes sends SIGTERM and kills the pod when the grace period ends;
# podman 4 keeps its own 10 s instead, so the grace period is passed on.
grace=$(field '{.spec.template.spec.terminationGracePeriodSeconds}')
pod=$(podman inspect --format '{{.Pod}}' "$server")
step "stopping the pod, ${grace}s at most"
podman pod stop --time "$grace" "$pod" >/dev/null || fail "podman cannot stop the pod"
exit_code=$(podman inspect --format '{{.State.ExitCode}}' "$server")
((exit_code == 0)) || fail "the server ended with status $exit_code: $(podman logs "$server" 2>&1 | tail -n 5)"
podman logs "$server" >"$work/server.log" 2>&1
grep -q 'Stopping on SIGTERM' "$work/server.log" || fail "the server's log has no stop: $(tail -n 5 "$work/server.log")"
podman kube down "$work/manifests.yaml" >/dev/null || fail "podman kube down failed"
[[ -z $(podman ps --all --quiet) ]] || fail "podman kube down left containers: $(podman ps --all)"
step "PASS: one pod of the Deployment under podman $version and crun"
