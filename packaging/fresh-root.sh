#!/usr/bin/env bash
# Makes ROOT a fresh minimal Debian root of this machine's release, the one
# the packages were built against, or of the release VORL_ROOT_RELEASE names,
# and installs the .deb files given with apt, which fetches their
# dependencies from the mirror; apt's output goes to ROOT.apt.log. BASE lists
# packages to add to debootstrap's minbase, comma-separated, or is empty.
#
# Each base root is bootstrapped once and kept as a tarball for every build
# tree of this machine (VORL_ROOTS_DIR, by default under /var/cache); apt
# brings a kept one up to the archive's versions, so that it holds what a
# bootstrap today would. Both take the packages this machine's apt already
# fetched from its own cache, which holds the same release's, and leave there
# what they fetch (another release's, from where CI's roots of that release
# keep them: .ci/fresh-root); apt checks each against the signed lists before
# it installs it, as it would a download.
#   packaging/fresh-root.sh ROOT BASE DEB...
# With --bases-only, it only bootstraps and keeps the base roots BASE...
# that are not kept yet, so that the tests that start from them later find
# them ready:
#   packaging/fresh-root.sh --bases-only BASE...
set -euo pipefail

machine_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
release=${VORL_ROOT_RELEASE:-$machine_release}
roots=${VORL_ROOTS_DIR:-/var/cache/vorlmark/roots}

fail() { echo "fresh-root: FAIL: $*" >&2; exit 1; }

machine_archives=/var/cache/apt/archives
[[ $release == "$machine_release" ]] || machine_archives=${VORL_APT_CACHE_DIR:-/var/cache/vorlmark/apt}/$release
mkdir -p "$machine_archives/partial" "$roots"

# keep_base BASE: sets base_tarball to the kept base root BASE, bootstrapped
# first if it is not kept yet; a test beside this one that wants the same
# base waits for this bootstrap rather than making its own.
keep_base() {
  local base=$1 lock bootstrap_root
  base_tarball=$roots/$release-minbase${base:+-${base//,/-}}.tar.gz
  exec {lock}>"$base_tarball.lock"
  flock "$lock"
  if [[ ! -f $base_tarball ]]; then
    echo "fresh-root: bootstrapping a minimal Debian $release root${base:+ with $base}"
    local bootstrap_log=${base_tarball%.tar.gz}.log archive part
    bootstrap_root=$(mktemp -d /var/tmp/vorl-base-root.XXXXXX)
    # It becomes the root's /, which every user must be able to enter (apt's
    # own among them); mktemp leaves it to root alone.
    chmod 0755 "$bootstrap_root"
    archive=$("$(dirname "$0")/../scripts/debian-archive.sh" "$release") || fail "no archive to bootstrap from"
    debootstrap --variant=minbase ${base:+--include="$base"} --cache-dir="$machine_archives" "$release" \
      "$bootstrap_root" "$archive" >"$bootstrap_log" 2>&1 ||
      { rm -rf --one-file-system "$bootstrap_root"; fail "debootstrap failed, see $bootstrap_log"; }
    part=$(mktemp "$base_tarball.XXXXXX")
    tar -C "$bootstrap_root" -czf "$part" . || { rm -f "$part"; fail "cannot keep the base root in $roots"; }
    chmod 0644 "$part" && mv "$part" "$base_tarball"
    rm -rf --one-file-system "$bootstrap_root"
  fi
  exec {lock}>&-
}

if [[ ${1:-} == --bases-only ]]; then
  shift
  for base; do keep_base "$base"; done
  exit 0
fi

root=$1 base=$2
shift 2
apt_log=$root.apt.log
keep_base "$base"
rm -rf "$root" && mkdir -p "$root"
tar -C "$root" -xzf "$base_tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"

debs=()
for deb in "$@"; do
  cp "$deb" "$root/tmp/"
  debs+=("/tmp/$(basename "$deb")")
done
# apt in the root, with this machine's cache as its own, in a mount namespace
# that goes with it.
in_root() {
  unshare --mount --propagation private -- /bin/sh -ec '
    root=$1 archives=$2; shift 2
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"' \
    sh "$root" "$machine_archives" "$@"
}
# Tests beside each other share this machine's archives, where apt takes a
# lock of its own and fails rather than wait for it: one at a time.
exec {apt_lock}>"$roots/$release-apt.lock"
flock "$apt_lock"
in_root apt-get update -q >"$apt_log" 2>&1 || fail "apt-get update in the fresh root failed, see $apt_log"
in_root apt-get upgrade -y -q >>"$apt_log" 2>&1 || fail "apt-get upgrade in the fresh root failed, see $apt_log"
in_root apt-get install -y -q --no-install-recommends "${debs[@]}" >>"$apt_log" 2>&1 ||
  fail "the packages do not install cleanly, see $apt_log"
