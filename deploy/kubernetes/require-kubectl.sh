# shellcheck shell=bash
# Sourced by the checks here: `require_kubectl NAME` ends the check NAME,
# saying why and what to install, when kubectl is missing or older than 1.20.
# A JSONPath prints lists and maps as JSON only from kubectl 1.19 on, which
# check-manifests.sh compares; 1.20, Debian 12's, is the oldest they were run
# with, as scripts/install-deps.sh knows. A kubectl whose version cannot be
# read is left to try.
require_kubectl() {
  local check=$1 found version
  found=$(command -v kubectl) ||
    { echo "$check: FAIL: no kubectl; install Debian's kubernetes-client (scripts/install-deps.sh test)" >&2; exit 1; }
  version=$(kubectl version --client -o json 2>/dev/null | sed -n 's/^ *"gitVersion": *"v\([0-9.]*\).*/\1/p') || true
  if [[ -n $version && $(printf '%s\n' 1.20 "$version" | sort -V | head -n 1) != 1.20 ]]; then
    echo "$check: FAIL: $found is kubectl $version, older than the 1.20 these checks need;" \
      "upgrade it, or remove it and install Debian's kubernetes-client (scripts/install-deps.sh test)" >&2
    exit 1
  fi
}
