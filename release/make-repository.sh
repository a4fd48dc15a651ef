#!/usr/bin/env bash
# Makes the apt repository a release publishes, in the new folder OUT, from
# the packages in PACKAGE_DIRs: one suite per Debian release (its packages
# carry the release's number, "+deb12u1" for bookworm, "+deb13u1" for
# trixie), component main, amd64 and arm64, signed (InRelease, and Release
# with Release.gpg for older clients) and with its indexes also under
# by-hash, so that a client that read one InRelease fetches the indexes it
# names even while a newer release is put in place. Beside them, for users:
# the keyring package, which brings later keys through apt; the keyring
# itself and a deb822 sources file per suite, to add the repository with.
#
# With the same packages, keys and SOURCE_DATE_EPOCH (by default the commit's
# time), it writes the same bytes: apt-ftparchive sorts what it lists, the
# dates are that time, and so is the signatures' (or the key's creation, if
# later).
#   release/make-repository.sh OUT PACKAGE_DIR...
# Settings, from the environment:
#   VORL_RELEASE_GNUPGHOME    the GnuPG home holding the signing keys
#   VORL_RELEASE_KEY          the keys that sign, space-separated
#   VORL_RELEASE_NEXT_KEYS    public keys the keyring carries besides, such
#                             as the next signing key ahead of its use
#   VORL_RELEASE_URL          where the repository will be served, for the
#                             sources files
set -euo pipefail
umask 022

(($# >= 2)) || { echo "usage: $0 OUT PACKAGE_DIR..." >&2; exit 2; }
here=$(dirname "$(realpath "$0")")
out=$(realpath -m "$1")
shift

fail() { echo "make-repository: $*" >&2; exit 1; }
signing_home=${VORL_RELEASE_GNUPGHOME:-}
signing_keys=${VORL_RELEASE_KEY:-}
next_keys=${VORL_RELEASE_NEXT_KEYS:-}
url=${VORL_RELEASE_URL:-https://vorlmark.invalid/apt}
# shellcheck source=release/signing.sh
. "$here/signing.sh"

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct)}
command -v apt-ftparchive >/dev/null || fail "apt-ftparchive is missing: install apt-utils"
command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing: install dpkg"
command -v xz >/dev/null || fail "xz is missing: install xz-utils"
check_signing_keys "$epoch"
signed_at=$(signing_epoch "$epoch")
[[ ! -e $out ]] || fail "$out exists: the repository is made in a new folder"

# The suite of each package, by the release number its version ends with.
declare -A suite_of_release=([12]=bookworm [13]=trixie)
debs=()
for dir in "$@"; do
  [[ -d $dir ]] || fail "no package folder $dir"
  for deb in "$dir"/*.deb; do [[ -e $deb ]] && debs+=("$deb"); done
done
((${#debs[@]} > 0)) || fail "no packages in $*: run 'make package' first"

mkdir -p "$(dirname "$out")"
part=$(mktemp -d "$(dirname "$out")/.$(basename "$out").XXXXXX")
trap 'rm -rf "$part"' EXIT

declare -A suites=()
for deb in "${debs[@]}"; do
  version=$(dpkg-deb -f "$deb" Version)
  [[ $version =~ \+deb([0-9]+)u[0-9]+$ ]] && suite=${suite_of_release[${BASH_REMATCH[1]}]:-} ||
    fail "$(basename "$deb"): version $version names no Debian release"
  [[ -n $suite ]] || fail "$(basename "$deb"): Debian ${BASH_REMATCH[1]} is no release this repository serves"
  name=$(dpkg-deb -f "$deb" Package)_${version#*:}_$(dpkg-deb -f "$deb" Architecture).deb
  mkdir -p "$part/pool/$suite"
  [[ ! -e $part/pool/$suite/$name ]] || cmp -s "$deb" "$part/pool/$suite/$name" ||
    fail "two different packages are both $name"
  cp "$deb" "$part/pool/$suite/$name"
  suites[$suite]=1
done

# The keyring, and its package at the version of the release's packages
# without their release number, the same for every suite.
keyring_name=vorlmark-archive-keyring
keyring_path=/usr/share/keyrings/$keyring_name.gpg
export_public_keys "$part/$keyring_name.gpg" $signing_keys $next_keys
release_version=$(dpkg-deb -f "${debs[0]}" Version)
release_version=${release_version%+deb*}
SOURCE_DATE_EPOCH=$epoch "$here/keyring/build-keyring-package.sh" "$part/$keyring_name.gpg" "$keyring_path" \
  "$release_version" "$part/$keyring_name.deb" || fail "cannot build the keyring package"

release_date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S UTC')
for suite in $(printf '%s\n' "${!suites[@]}" | sort); do
  cp "$part/$keyring_name.deb" "$part/pool/$suite/${keyring_name}_${release_version}_all.deb"
  dist=$part/dists/$suite
  for arch in amd64 arm64; do
    index=$dist/main/binary-$arch
    mkdir -p "$index"
    (cd "$part" && apt-ftparchive --arch "$arch" packages "pool/$suite") >"$index/Packages" ||
      fail "apt-ftparchive cannot list the $suite packages"
    gzip -9n <"$index/Packages" >"$index/Packages.gz"
    xz -9 <"$index/Packages" >"$index/Packages.xz"
  done
  (cd "$dist" && apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=Vorlmark \
    -o APT::FTPArchive::Release::Label=Vorlmark \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Date="$release_date" \
    -o APT::FTPArchive::Release::Architectures="amd64 arm64" \
    -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Acquire-By-Hash=yes \
    -o APT::FTPArchive::Release::Description="Vorlmark for Debian $suite" \
    -o APT::FTPArchive::MD5=false -o APT::FTPArchive::SHA1=false -o APT::FTPArchive::SHA512=false \
    release .) >"$part/Release.$suite" || fail "apt-ftparchive cannot write the $suite Release file"
  mv "$part/Release.$suite" "$dist/Release"
  # Each index under its SHA-256 as well, the one hash the Release file lists
# (as Debian's does), which apt fetches by.
  awk '/^SHA256:/ { listing = 1; next } /^[^ ]/ { listing = 0 } listing { print $1, $3 }' "$dist/Release" |
    while read -r sum file; do
      mkdir -p "$dist/$(dirname "$file")/by-hash/SHA256"
      cp "$dist/$file" "$dist/$(dirname "$file")/by-hash/SHA256/$sum"
    done
  clearsign "$signed_at" "$dist/Release" "$dist/InRelease" || fail "gpg cannot sign the $suite Release file"
  detach_sign "$signed_at" "$dist/Release" "$dist/Release.gpg" || fail "gpg cannot sign the $suite Release file"
  cat >"$part/vorlmark-$suite.sources" <<EOF
Types: deb
URIs: $url
Suites: $suite
Components: main
Signed-By: $keyring_path
EOF
done
rm "$part/$keyring_name.deb"

chmod -R u=rwX,go=rX "$part"
mv -T "$part" "$out"
trap - EXIT
echo "make-repository: $out: suites $(printf '%s ' "${!suites[@]}" | xargs -n1 | sort | xargs), signed by $signing_keys at $(date -u -d "@$signed_at" '+%F %T') UTC"
