#!/usr/bin/env bash
# Checks the newest build of both packages with lintian, as Debian would: any
# error, warning or informational tag fails (deliberate ones are overridden,
# with the reason, in packaging/lintian/).
#   packaging/lint-packages.sh PACKAGE_DIR
set -euo pipefail

package_dir=$(realpath "$1")
debs=()
for package in vorlmark-server vorlmark-client; do
  deb=$(ls -t "$package_dir/${package}"_*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || { echo "lint-packages: no $package package in $package_dir: run 'make package' first" >&2; exit 1; }
  debs+=("$deb")
done
lintian --fail-on error,warning,info --display-info --pedantic "${debs[@]}"
echo "lint-packages: PASS"
