#!/usr/bin/env bash
# Checks the newest build of each package with lintian, as Debian would: both
# packages for this machine's architecture and the server's arm64 build. Any
# error, warning or informational tag fails (deliberate ones are overridden,
# with the reason, in packaging/lintian/).
#   packaging/lint-packages.sh PACKAGE_DIR ARM64_PACKAGE_DIR
set -euo pipefail

debs=()
# newest DIR PACKAGE ARCHITECTURE
newest() {
  local deb
  deb=$(ls -t "$1/$2"_*_"$3".deb 2>/dev/null | head -n 1 || true)
  [[ -n $deb ]] || { echo "lint-packages: no $3 $2 package in $1: run 'make package' first" >&2; exit 1; }
  debs+=("$deb")
}
native=$(dpkg --print-architecture)
newest "$(realpath "$1")" vorlmark-server "$native"
newest "$(realpath "$1")" vorlmark-client "$native"
newest "$(realpath -m "$2")" vorlmark-server arm64
lintian --fail-on error,warning,info --display-info --pedantic "${debs[@]}"
echo "lint-packages: PASS"
