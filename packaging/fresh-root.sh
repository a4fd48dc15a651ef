#!/usr/bin/env bash
# Makes ROOT a fresh minimal Debian root of this machine's release, the one
# the packages were built against, and installs the .deb files given with
# apt, which fetches their dependencies from the mirror; apt's output goes to
# ROOT.apt.log. BASE lists packages to add to debootstrap's minbase,
# comma-separated, or is empty. Each base root is bootstrapped once per build
# tree and kept as a tarball in PACKAGE_DIR.
#   packaging/fresh-root.sh PACKAGE_DIR ROOT BASE DEB...
set -euo pipefail

package_dir=$(realpath "$1") root=$2 base=$3
shift 3
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
base_tarball=$package_dir/$release-minbase${base:+-${base//,/-}}.tar.gz
apt_log=$root.apt.log

fail() { echo "fresh-root: FAIL: $*" >&2; exit 1; }

if [[ ! -f $base_tarball ]]; then
  echo "fresh-root: bootstrapping a minimal Debian $release root${base:+ with $base}"
  bootstrap_log=${base_tarball%.tar.gz}.log
  rm -rf "$root" && mkdir -p "$root"
  archive=$("$(dirname "$0")/../scripts/debian-archive.sh" "$release") || fail "no archive to bootstrap from"
  debootstrap --variant=minbase ${base:+--include="$base"} "$release" "$root" "$archive" \
    >"$bootstrap_log" 2>&1 || fail "debootstrap failed, see $bootstrap_log"
  tar -C "$root" -czf "$base_tarball.part" . && mv "$base_tarball.part" "$base_tarball"
fi
rm -rf "$root" && mkdir -p "$root"
tar -C "$root" -xzf "$base_tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"

debs=()
for deb in "$@"; do
  cp "$deb" "$root/tmp/"
  debs+=("/tmp/$(basename "$deb")")
done
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get update -q >"$apt_log" 2>&1 || fail "apt-get update in the fresh root failed, see $apt_log"
in_root apt-get install -y -q --no-install-recommends "${debs[@]}" >>"$apt_log" 2>&1 ||
  fail "the packages do not install cleanly, see $apt_log"
