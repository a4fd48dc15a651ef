#!/usr/bin/env bash
# Unpacks the newest server package built for ARCHITECTURE into ROOT, for the
# server's tests to run the program it ships under EMULATOR.
#   tests/unpack-server-package.sh PACKAGE_DIR ARCHITECTURE ROOT EMULATOR
set -euo pipefail
package_dir=$1 architecture=$2 root=$3 emulator=$4

fail() { echo "unpack-server-package: FAIL: $*" >&2; exit 1; }

deb=$(ls -t "$package_dir"/vorlmark-server_*_"$architecture".deb 2>/dev/null | head -n 1 || true)
[[ -n $deb ]] || fail "no $architecture server package in $package_dir: run 'make package' first"
[[ -x $emulator ]] || fail "no emulator to run the $architecture server ($emulator): run 'make deps'"
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
echo "unpack-server-package: $(basename "$deb") in $root, run by $emulator"
