#!/usr/bin/env bash
# Builds the keyring package: the repository's public keys at KEYRING_PATH,
# where the sources files' Signed-By names them, so that keys added to a
# later release of it (the next signing key, ahead of its use) reach users
# through apt before the repository is signed with them. With the same keys,
# version, commit and SOURCE_DATE_EPOCH it is the same bytes.
#   release/keyring/build-keyring-package.sh KEYRING KEYRING_PATH VERSION OUT
set -euo pipefail
umask 022

keyring=$1 keyring_path=$2 version=$3 out=$4
here=$(dirname "$(realpath "$0")")
source_dir=$here/../..
package=vorlmark-archive-keyring
maintainer="Vorlmark maintainers <maintainers@vorlmark.invalid>"
: "${SOURCE_DATE_EPOCH:?set to the time the package is dated}"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
doc=$tree/usr/share/doc/$package
mkdir -p "$tree/DEBIAN" "$tree$(dirname "$keyring_path")" "$doc"
install -m 0644 "$keyring" "$tree$keyring_path"

years=$(git -C "$source_dir" log --format=%ad --date=format:%Y | sed -n '1p;$p' | sort -u | paste -sd-)
sed -e "s/@CPACK_PACKAGE_CONTACT@/$maintainer/" -e "s/@copyright_years@/$years/" \
  "$source_dir/packaging/copyright.in" >"$doc/copyright"
"$source_dir/packaging/write-changelog.sh" "$source_dir" "$package" "$version" stable "$maintainer" "$doc/changelog.gz"
sed "s/@VERSION@/$version/; s/@MAINTAINER@/$maintainer/" "$here/control.in" >"$tree/DEBIAN/control"

# Debian 12's apt takes binary keyrings named .gpg only, as Debian 12's own
# archive keyring is named; lintian would have .pgp.
overrides=$tree/usr/share/lintian/overrides
mkdir -p "$overrides"
echo "$package: openpgp-file-has-implementation-specific-extension [${keyring_path#/}]" >"$overrides/$package"
(cd "$tree" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)

find "$tree" -exec touch --no-dereference -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$tree" "$out" >/dev/null
