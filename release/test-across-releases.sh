#!/usr/bin/env bash
# Moves a Debian 12 machine running the server from the release's signed apt
# repository to Debian 13 as its administrator would, and checks that it ends
# with the Debian 13 server package and a server that answers:
#   - in a fresh bookworm root, given only the keyring file and the bookworm
#     sources file, apt updates without a warning and installs the +deb12u1
#     server;
#   - with Debian's sources and the repository's switched to trixie,
#     `apt-get full-upgrade` keeping the configuration files brings Debian 13
#     and the +deb13u1 server, which answers; Debian 13's apt then, with
#     Debian's sources modernized to deb822, updates and audits the
#     sources without a warning.
# The repository, signed with a throwaway key, is read from a file: source
# mounted read-only in the root; Debian's packages come from this machine's
# archive, through its apt cache for each release. It prints each step's time.
#   release/test-across-releases.sh BOOKWORM_PACKAGES TRIXIE_PACKAGES
# Each folder as `.ci/fresh-root RELEASE --package OUT` writes them: the
# packages in package/ and package-arm64/.
set -euo pipefail

(($# == 2)) || { echo "usage: $0 BOOKWORM_PACKAGES TRIXIE_PACKAGES" >&2; exit 2; }
here=$(dirname "$(realpath "$0")")
repo=$(realpath "$here/..")
# shellcheck source=release/apt-checks.sh
. "$here/apt-checks.sh"
step() { echo "test-across-releases: $*"; }
fail() { echo "test-across-releases: FAIL: $*" >&2; exit 1; }

package_dirs=()
for packages in "$1" "$2"; do
  for dir in package package-arm64; do
    [[ -d $packages/$dir ]] || fail "no $packages/$dir: give the folders .ci/fresh-root RELEASE --package wrote"
    package_dirs+=("$(realpath "$packages/$dir")")
  done
done
for tool in debootstrap apt-ftparchive gpg sqv curl ip; do
  command -v "$tool" >/dev/null || { bash "$repo/scripts/install-deps.sh" test; break; }
done

work=$(mktemp -d /var/tmp/vorl-across-releases.XXXXXX)
root=$work/root
# The mounts the root's apt sees live in mount namespaces that end with each
# command; an interrupted run leaves none, and --one-file-system keeps rm
# from reaching through one if it did.
trap 'rm -rf --one-file-system "$work"' EXIT
apt_caches=${VORL_APT_CACHE_DIR:-/var/cache/vorlmark/apt}

figures=()
step_began=$SECONDS
# took LABEL: records how long the step since the last one took.
took() {
  figures+=("$(printf '%-44s %5d s' "$1" $((SECONDS - step_began)))")
  step_began=$SECONDS
}

step "making the repository of both releases' packages, signed with a throwaway key"
export VORL_RELEASE_GNUPGHOME=$work/gnupg VORL_RELEASE_URL=file:/srv/vorlmark
VORL_RELEASE_KEY=$("$here/throwaway-key.sh" "$VORL_RELEASE_GNUPGHOME" across-releases)
export VORL_RELEASE_KEY
"$here/make-repository.sh" "$work/repository" "${package_dirs[@]}" >/dev/null
for suite in bookworm trixie; do
  [[ -d $work/repository/dists/$suite ]] || fail "the repository has no $suite suite: are both folders' packages of their release?"
done
took "repository"

step "making a fresh bookworm root"
VORL_ROOT_RELEASE=bookworm "$repo/packaging/fresh-root.sh" "$root" "" ||
  fail "no fresh bookworm root: $(tail -n 5 "$root.apt.log" 2>/dev/null)"
took "fresh bookworm root"

# in_root RELEASE COMMAND...: runs COMMAND in the root with the repository at
# /srv/vorlmark, read-only, and RELEASE's packages kept in this machine's
# cache for it (where .ci/fresh-root's roots of RELEASE keep theirs).
in_root() {
  local cache=$apt_caches/$1
  shift
  mkdir -p "$cache/partial"
  unshare --mount --propagation private -- /bin/sh -ec '
    root=$1 cache=$2 repository=$3; shift 3
    mount --bind "$cache" "$root/var/cache/apt/archives"
    mkdir -p "$root/srv/vorlmark"
    mount --bind -o ro "$repository" "$root/srv/vorlmark"
    mount -t proc proc "$root/proc"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' \
    sh "$root" "$cache" "$work/repository" "$@"
}
# updates_cleanly RELEASE: apt-get update, failing with its output if it
# fails or warns or notes anything.
updates_cleanly() {
  local output
  output=$(apt_updates_cleanly in_root "$1") || fail "apt-get update fails or warns: $output"
}
# The installed server's version; empty unless it is installed.
server_version() {
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Abbrev} ${Version}' vorlmark-server 2>/dev/null |
    awk '$1 == "ii" { print $2 }'
}
os_release() { (. "$root/etc/os-release" && echo "$VERSION_ID $VERSION_CODENAME"); }

step "adding the keyring and the bookworm sources file, installing the server"
install -m 0644 "$work/repository/vorlmark-archive-keyring.gpg" "$root/usr/share/keyrings/"
install -m 0644 "$work/repository/vorlmark-bookworm.sources" "$root/etc/apt/sources.list.d/vorlmark.sources"
updates_cleanly bookworm
in_root bookworm apt-get install -y -q vorlmark-server >"$work/install.log" 2>&1 ||
  fail "apt cannot install the server: $(tail -n 5 "$work/install.log")"
before=$(server_version)
[[ $before == *+deb12u1 ]] || fail "installed vorlmark-server '${before:-nothing}', not a +deb12u1 package"
step "Debian $(os_release) with vorlmark-server $before"
took "update and install on bookworm"

step "switching Debian's sources and the repository's to trixie"
sources_list=$root/etc/apt/sources.list
grep -qE '^deb .* bookworm( |$)' "$sources_list" || fail "the root's sources.list names no bookworm suite: $(cat "$sources_list")"
# One-line sources, as debootstrap writes them: the suite and its -updates
# and -security siblings.
sed -i -E 's/^(deb(-src)? .*[[:space:]])bookworm(-[a-z]+)?([[:space:]])/\1trixie\3\4/' "$sources_list"
# The repository's sources file then reads as the one it publishes for trixie.
sed -i 's/^Suites: bookworm$/Suites: trixie/' "$root/etc/apt/sources.list.d/vorlmark.sources"
cmp -s "$root/etc/apt/sources.list.d/vorlmark.sources" "$work/repository/vorlmark-trixie.sources" ||
  fail "switched to trixie, the Vorlmark sources file differs from the repository's vorlmark-trixie.sources"
updates_cleanly trixie
took "switch and update"

step "apt-get full-upgrade to trixie, keeping the configuration files"
in_root trixie apt-get full-upgrade -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
  >"$work/upgrade.log" 2>&1 || fail "apt-get full-upgrade failed: $(tail -n 20 "$work/upgrade.log")"
step "$(grep -E '^[0-9]+ upgraded' "$work/upgrade.log")"
took "full-upgrade"

[[ $(os_release) == "13 trixie" ]] || fail "after the upgrade, /etc/os-release says $(os_release), not 13 trixie"
after=$(server_version)
[[ $after == *+deb13u1 ]] || fail "after the upgrade, vorlmark-server is '${after:-not installed}', not a +deb13u1 package"
step "Debian $(os_release) with vorlmark-server $after; checking that it answers"
"$repo/scripts/serve-from-root.sh" "$root"
# Debian 13's apt audits one-line sources, as debootstrap wrote Debian's:
# they are rewritten in deb822 first, as that audit itself advises.
step "apt modernize-sources, then Debian 13's apt must update without a warning"
in_root trixie apt modernize-sources -y >"$work/modernize.log" 2>&1 ||
  fail "apt modernize-sources failed: $(tail -n 5 "$work/modernize.log")"
updates_cleanly trixie
took "answer, modernize-sources, update on trixie"

step "vorlmark-server $before on Debian 12, $after on Debian 13"
printf 'test-across-releases: %s\n' "${figures[@]}"
step "PASS"
