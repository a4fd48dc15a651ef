#!/usr/bin/env bash
# Builds the server's OCI image for each architecture it is packaged for, from
# those packages, offline: from scratch, holding the program, the libraries it
# links and their copyright files, run as an unprivileged user, port 8080
# exposed, the log on standard error. Writes an OCI image layout whose image
# index lists one image per architecture, which any registry client can push.
#   deploy/image/build-image.sh PACKAGE_DIR...
# Each PACKAGE_DIR holds a vorlmark-server package of one architecture, all
# of one version (`make package` builds them: amd64 in build/package, arm64
# in build/package-arm64). The layout is the first PACKAGE_DIR's image/; it
# is tagged "latest" and with the packages' version, "_" for "+".
set -euo pipefail

# Files and folders made here get the same modes whatever the caller's umask.
umask 022

(($# > 0)) || { echo "usage: $0 PACKAGE_DIR..." >&2; exit 2; }
# The user the server runs as: no account of the host's, and not root.
readonly uid=65532

fail() { echo "build-image: $*" >&2; exit 1; }

debs=()
for package_dir in "$@"; do
  deb=$(ls -t "$package_dir"/vorlmark-server_*.deb 2>/dev/null | head -n 1 || true)
  [[ -n $deb ]] || fail "no vorlmark-server package in $package_dir: run 'make package' first"
  debs+=("$deb")
done
layout=$(realpath -m "$1/image")
# Image tags allow no "+", which the package's version may hold.
version=$(dpkg-deb -f "${debs[0]}" Version)
tag=${version//+/_}

work=$(mktemp -d)
trap 'buildah "${storage[@]}" rm --all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
# buildah keeps its containers, images and layers under the work folder, apart
# from the host's, and needs no runtime for this: nothing runs in a container.
storage=(--root "$work/storage" --runroot "$work/run" --storage-driver vfs)

# The package that holds a file, under any of its names: with /usr merged
# into /, dpkg may know it with or without the /usr. A package of more than
# one architecture comes with its own, as in "libc6:arm64".
package_of() {
  local real
  real=$(realpath "$1")
  for path in "$1" "$real" "${real#/usr}" "/usr$1"; do
    # Debian 13 diverts the loader's old path, which dpkg reports first.
    dpkg-query -S "$path" 2>/dev/null | grep -v '^diversion by ' | head -n 1 | sed 's/: .*//' | grep . && return 0
  done
  return 1
}

# The dynamic section and program headers of a program or library, read
# rather than run: ldd cannot run a program of another architecture.
needed() { LC_ALL=C readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
interpreter() { LC_ALL=C readelf -l "$1" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p'; }

# A library by name in the loader's default folders for an architecture's
# multiarch triplet, in the loader's order: the image holds no cache.
find_library() {
  local dir
  for dir in "/lib/$2" "/usr/lib/$2"; do
    [[ -e $dir/$1 ]] && { echo "$dir/$1"; return 0; }
  done
  return 1
}

# libraries_of PROGRAM ARCH: the loader the program names and the libraries
# it loads for it, from the program down, each at the path it finds it.
libraries_of() {
  local program=$1 arch=$2 loader triplet file name path
  loader=$(interpreter "$program")
  [[ -n $loader ]] || fail "the $arch server names no dynamic loader"
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  # Found so far, by name; the loader is needed under its own name too.
  local -A found=(["${loader##*/}"]=$loader)
  local pending=("$program")
  while ((${#pending[@]} > 0)); do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for name in $(needed "$file"); do
      [[ -v "found[$name]" ]] && continue
      path=$(find_library "$name" "$triplet") || fail "$name, which $file needs, is not installed for $arch"
      found[$name]=$path
      pending+=("$path")
    done
  done
  printf '%s\n' "${found[@]}"
}

# Into the root being made: the file, with the mode, at the path.
copy() { install -D -m "$2" "$1" "$root$3"; }

buildah "${storage[@]}" manifest create vorlmark-server >/dev/null
architectures=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
    fail "$deb is not of version $version, as ${debs[0]} is: run 'make package' again"
  [[ " ${architectures[*]} " != *" $arch "* ]] || fail "more than one package for $arch"
  architectures+=("$arch")

  # The program and what the dynamic loader needs to run it, each library
  # with the copyright file of its package, of the package's architecture.
  package=$work/package-$arch root=$work/root-$arch
  dpkg-deb -x "$deb" "$package"
  copy "$package/usr/bin/vorl_server" 0755 /usr/bin/vorl_server
  copy "$package/usr/share/doc/vorlmark-server/copyright" 0644 /usr/share/doc/vorlmark-server/copyright
  libraries=$(libraries_of "$package/usr/bin/vorl_server" "$arch")
  for library in $libraries; do
    copy "$(realpath "$library")" 0755 "$library"
    owner=$(package_of "$library") || fail "$library belongs to no package"
    [[ $owner != *:* || $owner == *:"$arch" ]] || fail "$library belongs to $owner, not to an $arch package"
    copy "/usr/share/doc/${owner%%:*}/copyright" 0644 "/usr/share/doc/${owner%%:*}/copyright"
  done
  mkdir -p "$root/etc" "$root/tmp"
  echo "vorl:x:$uid:$uid:Vorlmark server:/nonexistent:/nonexistent" >"$root/etc/passwd"
  echo "vorl:x:$uid:" >"$root/etc/group"
  chmod 1777 "$root/tmp"

  container=$(buildah "${storage[@]}" from scratch)
  buildah "${storage[@]}" copy --quiet "$container" "$root/" / >/dev/null
  buildah "${storage[@]}" config \
    --os linux --arch "$arch" \
    --user "$uid:$uid" --port 8080/tcp \
    --entrypoint '["/usr/bin/vorl_server"]' --cmd '' --workingdir / \
    --label org.opencontainers.image.title=vorlmark-server \
    --label org.opencontainers.image.version="$version" \
    --label org.opencontainers.image.description="Vorlmark add-on index server" \
    "$container"
  # The image's time, and its files', is the package's (the commit's), so
  # that the same package makes the same image.
  created=$(stat -c %Y "$package/usr/bin/vorl_server")
  image=$(buildah "${storage[@]}" commit --quiet --format oci --timestamp "$created" "$container")
  buildah "${storage[@]}" manifest add vorlmark-server "$image" >/dev/null
done

# The index and its images; buildah compresses the layers on the way, so that
# a registry takes them, and the index's digest, as they are.
rm -rf "$layout"
for name in "$tag" latest; do
  buildah "${storage[@]}" manifest push --quiet --all --format oci vorlmark-server "oci:$layout:$name"
done
echo "build-image: $layout (vorlmark-server:$tag and :latest, for ${architectures[*]})"
