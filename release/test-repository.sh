#!/usr/bin/env bash
# Tries the release's apt repository as users meet it, on this machine's
# Debian release: Debian's nginx serves it on the loopback of a network
# namespace of the test's own, and apt in a fresh root reads it.
#   - Made twice, from other folders, umasks and time zones, it is the same bytes.
#   - Given only the keyring file and the sources file, apt updates without a
#     warning and installs the server, the client and the keyring package.
#   - apt refuses, with its own error, the repository unsigned, with a
#     Packages file changed after signing, signed by another key and with an
#     expired signature, each offering a newer server: none is installed.
#   - Published over itself with the same version in other bytes, the
#     repository is left as it was.
#   - Key rotation: a release signed by the old and the new key, whose keyring
#     package carries both, is upgraded to; then one signed by the new key
#     alone updates with no NO_PUBKEY and no warning.
#   - Purging the packages leaves none of their files behind.
# The keys are throwaway ed25519 keys made here.
#   release/test-repository.sh PACKAGE_DIR ARM64_PACKAGE_DIR
set -euo pipefail

here=$(dirname "$(realpath "$0")")
# shellcheck source=release/apt-checks.sh
. "$here/apt-checks.sh"
package_dir=$(realpath "$1") arm64_package_dir=$(realpath -m "$2")
step() { echo "test-repository: $*"; }
fail() { echo "test-repository: FAIL: $*" >&2; exit 1; }

newest() { ls -t "$1"/"$2"_*_"$3".deb 2>/dev/null | head -n 1 || true; }
native=$(dpkg --print-architecture)
work=$(mktemp -d /var/tmp/vorl-repository-test.XXXXXX)
# nginx's workers, unprivileged, serve from it.
chmod 0755 "$work"
network_pid='' nginx_pid=''
trap 'kill $nginx_pid $network_pid 2>/dev/null; rm -rf --one-file-system "$work"' EXIT
mkdir -p "$work/packages"
for wanted in "$package_dir vorlmark-server $native" "$package_dir vorlmark-client $native" \
              "$arm64_package_dir vorlmark-server arm64"; do
  # shellcheck disable=SC2086
  deb=$(newest $wanted)
  [[ -n $deb ]] || fail "no package ${wanted#* } in ${wanted%% *}: run 'make package' first"
  cp "$deb" "$work/packages/"
done
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
version=$(dpkg-deb -f "$(newest "$work/packages" vorlmark-server "$native")" Version)

# Three throwaway keys, made a month ago: signatures may then be dated in
# the past, as the expired one is.
export GNUPGHOME=$work/gnupg
for name in old new stranger; do
  declare "key_$name=$("$here/throwaway-key.sh" "$GNUPGHOME" "$name")"
done

step "refusing to sign without a usable key, before writing anything"
# An ed25519 key made two years ago for one; one whose binding signatures
# use SHA-1, which sqv refuses.
key_expired=$("$here/throwaway-key.sh" "$GNUPGHOME" expired $(($(date +%s) - 2 * 365 * 86400)))
gpg --batch --quiet --passphrase '' --cert-digest-algo SHA1 \
  --quick-gen-key "Vorlmark SHA-1 test key <sha1@vorlmark.invalid>" ed25519 sign 1y 2>/dev/null
key_sha1=$(gpg --with-colons --trust-model always --list-keys sha1@vorlmark.invalid | awk -F: '$1 == "fpr" { print $10; exit }')
for case in "none:" "expired:$key_expired" "sha1:$key_sha1"; do
  if VORL_RELEASE_GNUPGHOME=$GNUPGHOME VORL_RELEASE_KEY=${case#*:} "$here/make-repository.sh" "$work/refused" \
    "$work/packages" 2>"$work/refused.log" >/dev/null; then
    fail "make-repository signed with the ${case%%:*} key"
  fi
  [[ ! -e $work/refused ]] || fail "make-repository wrote $work/refused with the ${case%%:*} key"
  step "${case%%:*}: $(cat "$work/refused.log")"
done

port=8090
export VORL_RELEASE_GNUPGHOME=$GNUPGHOME VORL_RELEASE_URL=http://127.0.0.1:$port/repository
# make_repository OUT KEYS NEXT_KEYS PACKAGE_DIR...
make_repository() {
  local out=$1 keys=$2 next=$3
  shift 3
  VORL_RELEASE_KEY=$keys VORL_RELEASE_NEXT_KEYS=$next "$here/make-repository.sh" "$out" "$@" >/dev/null ||
    fail "make-repository failed"
}
# with_version VERSION_SUFFIX OUT: the server package again, its version
# VERSION_SUFFIX higher.
with_version() {
  local unpacked=$work/unpacked
  rm -rf "$unpacked" && mkdir -p "$2"
  dpkg-deb -R "$(newest "$work/packages" vorlmark-server "$native")" "$unpacked"
  sed -i "s/^Version: \(.*\)\(+deb[0-9]*u[0-9]*\)$/Version: \1$1\2/" "$unpacked/DEBIAN/control"
  dpkg-deb -b "$unpacked" "$2/" >/dev/null
}

step "making the repository of $version twice, from other folders, umasks and time zones"
make_repository "$work/staged" "$key_old" "" "$work/packages"
(cd / && umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 make_repository "$work/again/staged" "$key_old" "" "$work/packages")
diff -r "$work/staged" "$work/again/staged" >/dev/null || fail "two makes of one repository differ: $(diff -rq "$work/staged" "$work/again/staged")"
"$here/publish-repository.sh" "$work/staged" "$work/served/repository" >/dev/null
# The keyring package is checked as the others are (packaging/lint-packages.sh).
keyring_deb=$(find "$work/staged/pool" -name 'vorlmark-archive-keyring_*_all.deb' -print -quit)
lintian --fail-on error,warning,info --display-info --pedantic "$keyring_deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian rejects the keyring package: $(cat "$work/lintian.log")"
step "lintian passes the keyring package"

root=$work/root
step "making a fresh $release root with the packages' dependencies from Debian"
# Installed with the packages, which go again: the repository's network
# reaches no other archive.
"$here/../packaging/fresh-root.sh" "$root" "" "$work/packages/"*_"$native".deb >/dev/null
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get purge -y -q vorlmark-server vorlmark-client >/dev/null 2>&1 || fail "cannot purge the packages from the fresh root"
rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*

# A network namespace held open by a process that waits in it: nginx and
# every apt below run there, where only loopback is.
unshare --net sleep infinity &
network_pid=$!
in_network() { nsenter --target "$network_pid" --net -- "$@"; }
for _ in {1..50}; do [[ $(readlink "/proc/$network_pid/ns/net") != "$(readlink /proc/self/ns/net)" ]] && break; sleep 0.1; done
in_network ip link set lo up
step "serving the repository with nginx on 127.0.0.1:$port in a network namespace of its own"
write_repository_nginx_conf "$work/nginx" "$work/served" "$port"
command -v nginx >/dev/null || fail "nginx is missing: install nginx"
nsenter --target "$network_pid" --net -- nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
download() { in_network curl -sf -o "$1" "$VORL_RELEASE_URL/$2"; }
for _ in {1..50}; do download /dev/null vorlmark-archive-keyring.gpg && break; sleep 0.1; done

step "adding only the keyring and the sources file to the root"
download "$root/usr/share/keyrings/vorlmark-archive-keyring.gpg" vorlmark-archive-keyring.gpg &&
  download "$root/etc/apt/sources.list.d/vorlmark.sources" "vorlmark-$release.sources" ||
  fail "cannot download the keyring and the sources file: $(tail -n 3 "$work/nginx/error.log")"
in_root() { in_network chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
# apt-get update must neither fail nor warn or note anything.
updates_cleanly() { apt_updates_cleanly in_root >"$work/update.log" || fail "$1: $(cat "$work/update.log")"; }
updates_cleanly "apt warns of the repository"
sed 's/^/  /' "$work/update.log"
in_root apt-get install -y -q vorlmark-server vorlmark-client vorlmark-archive-keyring >"$work/install.log" 2>&1 ||
  fail "apt cannot install the packages from the repository: $(tail -n 5 "$work/install.log")"
installed_version() { in_root dpkg-query -W -f '${Version}' "$1"; }
[[ $(installed_version vorlmark-server) == "$version" ]] || fail "apt installed vorlmark-server $(installed_version vorlmark-server), not $version"
step "installed vorlmark-server and vorlmark-client $version from it"
mapfile -t package_files < <(in_root dpkg -L vorlmark-server vorlmark-client vorlmark-archive-keyring | sort -u)

step "refusing repositories that are unsigned, changed after signing, signed by another key or expired"
with_version .1 "$work/newer"
refused() {
  local name=$1 output
  local sources=$root/etc/apt/sources.list.d/vorlmark.sources
  "$here/publish-repository.sh" "$work/$name" "$work/served/$name" >/dev/null
  cp "$sources" "$work/vorlmark.sources"
  sed -i "s|/repository$|/$name|" "$sources"
  if output=$(in_root apt-get update 2>&1); then
    fail "apt-get update accepted the repository $name: $output"
  fi
  in_root apt-get upgrade -y -q >/dev/null 2>&1 || true
  [[ $(installed_version vorlmark-server) == "$version" ]] || fail "apt installed $(installed_version vorlmark-server) from $name"
  cp "$work/vorlmark.sources" "$sources"
  step "$name: $(grep -m 1 -E '^(E|W):' <<<"$output")"
}
make_repository "$work/unsigned" "$key_old" "" "$work/newer"
rm "$work/unsigned/dists/$release/InRelease" "$work/unsigned/dists/$release/Release.gpg"
refused unsigned
make_repository "$work/changed" "$key_old" "" "$work/newer"
# Under its names and the hashes the Release file gives.
packages=$work/changed/dists/$release/main/binary-$native/Packages
declare -A signed_sums
for index in "$packages"{,.gz,.xz}; do signed_sums[$index]=$(sha256sum <"$index"); done
sed -i 's/^Description: .*/Description: changed after signing/' "$packages"
gzip -9nc "$packages" >"$packages.gz" && xz -9c "$packages" >"$packages.xz"
for index in "$packages"{,.gz,.xz}; do cp "$index" "$(dirname "$index")/by-hash/SHA256/${signed_sums[$index]%% *}"; done
refused changed
make_repository "$work/stranger" "$key_stranger" "" "$work/newer"
refused stranger
# Signed ten days ago with a signature that expired a day later.
make_repository "$work/expired" "$key_old" "" "$work/newer"
(
  signing_home=$GNUPGHOME signing_keys=$key_old
  # shellcheck source=release/signing.sh
  . "$here/signing.sh"
  dist=$work/expired/dists/$release
  sign_with $(($(date +%s) - 10 * 86400)) --default-sig-expire 1d --clearsign --output "$dist/InRelease" "$dist/Release"
  rm "$dist/Release.gpg"
)
refused expired

step "publishing the same version with other bytes over the repository"
make_repository "$work/rebuilt" "$key_stranger" "" "$work/packages"
before=$(cd "$work/served/repository" && find . -type f -exec sha256sum {} + | sort)
if "$here/publish-repository.sh" "$work/rebuilt" "$work/served/repository" 2>"$work/publish.log"; then
  fail "a published version was rewritten"
fi
[[ $(cd "$work/served/repository" && find . -type f -exec sha256sum {} + | sort) == "$before" ]] ||
  fail "the refused publication changed the repository"
step "refused: $(cat "$work/publish.log")"

step "rotating the key: a release signed by the old and the new key, whose keyring carries both"
make_repository "$work/both" "$key_old $key_new" "" "$work/newer"
"$here/publish-repository.sh" "$work/both" "$work/served/repository" >/dev/null
updates_cleanly "apt-get update warns of the repository signed by the old and the new key"
in_root apt-get upgrade -y -q >"$work/upgrade.log" 2>&1 || fail "apt-get upgrade failed: $(tail -n 5 "$work/upgrade.log")"
[[ $(installed_version vorlmark-archive-keyring) == "${version%+deb*}.1" ]] || fail "the keyring package was not upgraded"
step "then one signed by the new key alone"
with_version .2 "$work/newest"
make_repository "$work/new" "$key_new" "" "$work/newest"
"$here/publish-repository.sh" "$work/new" "$work/served/repository" >/dev/null
updates_cleanly "apt-get update warns of the repository signed by the new key alone"
in_root apt-get upgrade -y -q >"$work/upgrade.log" 2>&1 || fail "apt-get upgrade failed: $(tail -n 5 "$work/upgrade.log")"
[[ $(installed_version vorlmark-server) == "${version%+deb*}.2+${version##*+}" ]] || fail "the server was not upgraded"

step "purging the packages"
in_root apt-get purge -y -q vorlmark-server vorlmark-client vorlmark-archive-keyring >"$work/purge.log" 2>&1 ||
  fail "the packages do not purge: $(tail -n 5 "$work/purge.log")"
for file in "${package_files[@]}"; do
  [[ -d $root$file || ! -e $root$file ]] || fail "purging left $file behind"
done
leftovers=$(cd "$root" && find etc/systemd var/lib/systemd usr/share/keyrings -name 'vorl*' 2>/dev/null)
[[ -z $leftovers ]] || fail "purging left $leftovers behind"
step "PASS"
