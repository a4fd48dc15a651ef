#!/usr/bin/env bash
# Checks the manifests offline, with kubectl alone and no cluster: they render
# as one kustomization, and their fields agree with the server and with each
# other (probes, port, confinement, a grace period that covers preStop and
# the server's drain, and selectors that find the Deployment's pods).
# kubectl's dry runs, client-side included, need a cluster, so none runs here.
#   deploy/kubernetes/check-manifests.sh
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck source=deploy/kubernetes/require-kubectl.sh
source ./require-kubectl.sh
require_kubectl check-manifests

# How long the server finishes its requests after SIGTERM, at most, and then
# writes the log lines it still holds.
readonly drain_seconds=$((10 + 15))
failures=0
fail() { echo "check-manifests: FAIL: $*" >&2; failures=$((failures + 1)); }

kubectl kustomize . >/dev/null || { echo "check-manifests: FAIL: the kustomization does not render" >&2; exit 1; }

# The value at a JSONPath of the one object in a file.
field() {
  kubectl annotate --local -f "$1" checked=yes -o "jsonpath=$2"
}
expect() {
  local file=$1 path=$2 expected=$3 actual
  actual=$(field "$file" "$path") || { fail "$file: cannot read $path"; return; }
  [[ $actual == "$expected" ]] || fail "$file: $path is '$actual', not '$expected'"
}

container='{.spec.template.spec.containers[0]'
labels=$(field deployment.yaml '{.spec.template.metadata.labels}')
while IFS='|' read -r file path expected; do
  expect "$file" "$path" "$expected"
done <<TABLE
deployment.yaml|{.spec.selector.matchLabels}|$labels
deployment.yaml|$container.ports[0].containerPort}|8080
deployment.yaml|$container.ports[0].name}|http
deployment.yaml|$container.readinessProbe.httpGet.path}|/api/index
deployment.yaml|$container.readinessProbe.httpGet.port}|http
deployment.yaml|$container.livenessProbe.httpGet.path}|/api/index
deployment.yaml|$container.livenessProbe.httpGet.port}|http
deployment.yaml|{.spec.template.spec.securityContext.runAsNonRoot}|true
deployment.yaml|$container.securityContext.readOnlyRootFilesystem}|true
deployment.yaml|$container.securityContext.allowPrivilegeEscalation}|false
deployment.yaml|$container.securityContext.capabilities.drop}|["ALL"]
service.yaml|{.spec.selector}|$labels
service.yaml|{.spec.ports[0].targetPort}|http
pod-disruption-budget.yaml|{.spec.selector.matchLabels}|$labels
horizontal-pod-autoscaler.yaml|{.spec.scaleTargetRef.kind}|Deployment
horizontal-pod-autoscaler.yaml|{.spec.scaleTargetRef.name}|$(field deployment.yaml '{.metadata.name}')
TABLE

for resource in cpu memory; do
  [[ -n $(field deployment.yaml "$container.resources.requests.$resource}") ]] || fail "no $resource request"
done

# Kubernetes waits for preStop, then sends SIGTERM, and kills the pod when the
# grace period ends: it must leave the server its whole drain.
grace=$(field deployment.yaml '{.spec.template.spec.terminationGracePeriodSeconds}')
pre_stop=$(field deployment.yaml "$container.lifecycle.preStop.sleep.seconds}")
((grace > ${pre_stop:-0} + drain_seconds)) ||
  fail "a grace period of ${grace}s does not cover preStop (${pre_stop:-0}s) and the ${drain_seconds}s drain with its log"

# While a node drains, the budget must leave replicas serving.
min_replicas=$(field horizontal-pod-autoscaler.yaml '{.spec.minReplicas}')
max_unavailable=$(field pod-disruption-budget.yaml '{.spec.maxUnavailable}')
((min_replicas > max_unavailable)) || fail "the disruption budget may take every replica"

((failures == 0)) || exit 1
echo "check-manifests: PASS"
