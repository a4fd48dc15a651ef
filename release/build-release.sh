#!/usr/bin/env bash
# Builds what a release publishes from the committed tree (`make release`):
# for Debian 12 and 13 each, in a fresh root of that release, the server for
# amd64 and arm64 and the client; from them the signed apt repository with a
# suite for each release and the keyring package; and the two-architecture
# image index of the newest release with its digest. Uncommitted changes are
# left out. With the same commit and keys it writes the same bytes.
#
# Settings, from the environment (see also release/make-repository.sh):
#   VORL_RELEASE_GNUPGHOME, VORL_RELEASE_KEY   the signing keys; required
#   VORL_RELEASE_NEXT_KEYS, VORL_RELEASE_URL   as make-repository.sh takes them
#   VORL_RELEASE_DIR   where it all goes, by default build/release:
#                      repository/ (published into in one step, InRelease
#                      last), image/ (an OCI layout) and image.digest
set -euo pipefail
umask 022

here=$(dirname "$(realpath "$0")")
source_dir=$(realpath "$here/..")
out=$(realpath -m "${VORL_RELEASE_DIR:-$source_dir/build/release}")
releases=(bookworm trixie)
step() { echo "release: $*"; }
fail() { echo "release: $*" >&2; exit 1; }

# Every check before anything is written.
signing_home=${VORL_RELEASE_GNUPGHOME:-}
signing_keys=${VORL_RELEASE_KEY:-}
# shellcheck source=release/signing.sh
. "$here/signing.sh"
commit=$(git -C "$source_dir" rev-parse HEAD) || fail "$source_dir is no git checkout"
check_signing_keys "$(git -C "$source_dir" log -1 --format=%ct)"
for tool in debootstrap:debootstrap jq:jq apt-ftparchive:apt-utils dpkg-deb:dpkg xz:xz-utils unshare:util-linux; do
  command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is missing: install ${tool#*:}"
done
[[ -z $(git -C "$source_dir" status --porcelain --untracked-files=no) ]] ||
  step "building commit ${commit:0:12}; the uncommitted changes are left out"

builds=$out/builds
for release in "${releases[@]}"; do
  step "building the packages and the image in a fresh Debian $release root"
  "$source_dir/.ci/fresh-root" "$release" --package "$builds/$release" || fail "the $release build failed"
done

step "making the repository"
staged=$out/repository.staged
rm -rf "$staged"
package_dirs=()
for release in "${releases[@]}"; do package_dirs+=("$builds/$release/package" "$builds/$release/package-arm64"); done
"$here/make-repository.sh" "$staged" "${package_dirs[@]}"
"$here/publish-repository.sh" "$staged" "$out/repository"
rm -rf "$staged"

newest=${releases[-1]}
rm -rf "$out/image"
cp -r "$builds/$newest/package/image" "$out/image"
digest=$(jq -r '.manifests[0].digest' "$out/image/index.json")
echo "$digest" >"$out/image.digest"
step "the image index of Debian $newest's build is $digest"
step "done: $out/repository and $out/image, from commit $commit"
