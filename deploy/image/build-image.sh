#!/usr/bin/env bash
# Builds the server's OCI image from the server package, offline: from
# scratch, holding the program, the libraries it links and their copyright
# files, run as an unprivileged user, port 8080 exposed, the log on standard
# error. Writes an OCI image layout that any registry client can push.
#   deploy/image/build-image.sh PACKAGE_DIR [LAYOUT_DIR]
# PACKAGE_DIR holds the vorlmark-server package (`make package` builds it);
# LAYOUT_DIR defaults to PACKAGE_DIR/image. The image is tagged "latest" and
# with the package's version, "_" for "+".
set -euo pipefail

# Files and folders made here get the same modes whatever the caller's umask.
umask 022

package_dir=$(realpath "$1")
layout=$(realpath -m "${2:-$package_dir/image}")
# The user the server runs as: no account of the host's, and not root.
readonly uid=65532

fail() { echo "build-image: $*" >&2; exit 1; }

deb=$(ls -t "$package_dir"/vorlmark-server_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || fail "no vorlmark-server package in $package_dir: run 'make package' first"
# Image tags allow no "+", which the package's version may hold.
version=$(dpkg-deb -f "$deb" Version)
tag=${version//+/_}

work=$(mktemp -d)
trap 'buildah "${storage[@]}" rm --all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
rootfs=$work/rootfs
dpkg-deb -x "$deb" "$work/package"

# The program and what the dynamic loader needs to run it, each at the path
# the host's loader found it, with the copyright file of its package.
copy() { install -D -m "$2" "$1" "$rootfs$3"; }
# The package that holds a file, under any of its names: with /usr merged
# into /, dpkg may know it with or without the /usr.
package_of() {
  local real
  real=$(realpath "$1")
  for path in "$1" "$real" "${real#/usr}" "/usr$1"; do
    # Debian 13 diverts the loader's old path, which dpkg reports first.
    dpkg-query -S "$path" 2>/dev/null | grep -v '^diversion by ' | head -n 1 | cut -d: -f1 | grep . && return 0
  done
  return 1
}
copy "$work/package/usr/bin/vorl_server" 0755 /usr/bin/vorl_server
copy "$work/package/usr/share/doc/vorlmark-server/copyright" 0644 /usr/share/doc/vorlmark-server/copyright
libraries=$(ldd "$work/package/usr/bin/vorl_server" | grep -o '/[^ ]*') || fail "cannot list the server's libraries"
for library in $libraries; do
  copy "$(realpath "$library")" 0755 "$library"
  owner=$(package_of "$library") || fail "$library belongs to no package"
  copy "/usr/share/doc/$owner/copyright" 0644 "/usr/share/doc/$owner/copyright"
done
mkdir -p "$rootfs/etc" "$rootfs/tmp"
echo "vorl:x:$uid:$uid:Vorlmark server:/nonexistent:/nonexistent" >"$rootfs/etc/passwd"
echo "vorl:x:$uid:" >"$rootfs/etc/group"
chmod 1777 "$rootfs/tmp"

# buildah keeps its containers and layers under the work folder, apart from
# the host's, and needs no runtime for this: nothing runs in the container.
storage=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)
container=$(buildah "${storage[@]}" from scratch)
buildah "${storage[@]}" copy --quiet "$container" "$rootfs/" / >/dev/null
buildah "${storage[@]}" config \
  --user "$uid:$uid" --port 8080/tcp \
  --entrypoint '["/usr/bin/vorl_server"]' --cmd '' --workingdir / \
  --label org.opencontainers.image.title=vorlmark-server \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="Vorlmark add-on index server" \
  "$container"
rm -rf "$layout"
# The image's time, and its files', is the package's (the commit's), so that
# the same package makes the same image.
created=$(stat -c %Y "$work/package/usr/bin/vorl_server")
for name in "$tag" latest; do
  buildah "${storage[@]}" commit --quiet --format oci --timestamp "$created" "$container" "oci:$layout:$name" >/dev/null
done
echo "build-image: $layout (vorlmark-server:$tag and :latest)"
