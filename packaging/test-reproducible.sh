#!/usr/bin/env bash
# Checks that the packages (the server's arm64 one among them) and the
# server's image that `make package` and package.image built in BUILD_DIR
# are the bytes a build that shares nothing with them makes: `make image` in
# a fresh clone of the same commit, under another path, umask, time zone and
# locale, minutes later, with the compiler cache off. On a difference it
# shows which archive members and files differ.
#   packaging/test-reproducible.sh SOURCE_DIR BUILD_DIR RESULT_DIR
# SOURCE_DIR's HEAD is built, with the changes to its tracked files not yet
# committed, as BUILD_DIR was. RESULT_DIR receives both builds' packages and
# images, and the log of the second.
set -euo pipefail

source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
result_dir=$(realpath -m "$3")

step() { echo "test-reproducible: $*"; }
fail() { echo "test-reproducible: FAIL: $*" >&2; exit 1; }

# HEAD, with the changes to the tracked files as they are applied on top
# and left uncommitted, as in SOURCE_DIR: the version both builds describe is
# HEAD's.
commit=$(git -C "$source_dir" rev-parse HEAD)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$result_dir" && mkdir -p "$result_dir"

# The first build's artifacts: a folder of them, as the second build leaves
# them in RESULT_DIR/second.
keep() {
  local name=$1 packages=$2 arm64_packages=$3
  mkdir -p "$result_dir/$name"
  cp "$packages"/*.deb "$arm64_packages"/*.deb "$result_dir/$name/"
  cp -r "$packages/image" "$result_dir/$name/image"
}
[[ -f $build_dir/package/image/index.json ]] || fail "no image in $build_dir/package: run make image first"
keep first "$build_dir/package" "$build_dir/package-arm64"

# Clones the commit into a path of another length, so that a path compiled
# into a program also moves what follows it, and runs `make image` there as
# someone who got the source would, in a time zone 26 hours from UTC, in the
# C locale, with umask 002 and nothing from the compiler cache.
checkout="$work/checkout of another length/vorlmark"
step "building in $checkout with umask 002, TZ=KIT-14, LC_ALL=C, no compiler cache"
git clone --quiet --no-checkout "$source_dir" "$checkout"
git -C "$checkout" checkout --quiet --detach "$commit"
git -C "$source_dir" diff --binary HEAD >"$work/changes.patch"
[[ ! -s $work/changes.patch ]] || git -C "$checkout" apply --binary "$work/changes.patch" ||
  fail "cannot apply the uncommitted changes to the second checkout"
# Not the jobserver of a make that runs this test.
(umask 002 && cd "$checkout" &&
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL TZ=KIT-14 LC_ALL=C CCACHE_DISABLE=1 make image) \
  >"$result_dir/second.log" 2>&1 || fail "the second build failed, see $result_dir/second.log"
keep second "$checkout/build/package" "$checkout/build/package-arm64"

first=$result_dir/first second=$result_dir/second
differences=0

# Unpacks an artifact of each build into the work folder with UNPACK (a
# command given the artifact and a folder) and names the files that differ.
diff_contents() {
  local artifact=$1 unpack=$2 side
  for side in first second; do
    mkdir -p "$work/unpacked/$side"
    "$unpack" "$result_dir/$side/$artifact" "$work/unpacked/$side/$artifact"
  done
  diff -r "$work/unpacked"/{first,second}/"$artifact" || true
}

# Prints what differs in a package: its archive members, the listing of its
# control and data archives (names, modes, owners, times, in archive order)
# and the contents of its files.
explain_package() {
  local package=$1
  diff <(ar tv "$first/$package") <(ar tv "$second/$package") || true
  diff <(dpkg-deb --ctrl-tarfile "$first/$package" | tar -tv --full-time) \
       <(dpkg-deb --ctrl-tarfile "$second/$package" | tar -tv --full-time) || true
  diff <(dpkg-deb --fsys-tarfile "$first/$package" | tar -tv --full-time) \
       <(dpkg-deb --fsys-tarfile "$second/$package" | tar -tv --full-time) || true
  diff_contents "$package" unpack_package
}
unpack_package() { dpkg-deb -R "$1" "$2"; }

# The second build's packages name those to compare: BUILD_DIR may also
# hold packages of earlier versions.
for path in "$second"/*.deb; do
  package=$(basename "$path")
  if [[ ! -f $first/$package ]]; then
    echo "test-reproducible: $package is not among the packages in $build_dir"
    differences=$((differences + 1))
  elif cmp -s "$first/$package" "$second/$package"; then
    step "$package: identical"
  else
    echo "test-reproducible: $package differs between the builds:"
    explain_package "$package"
    differences=$((differences + 1))
  fi
done

# An image layout's blobs are JSON documents (indexes, manifests,
# configurations) and layers (gzip-compressed tar archives, which tar reads
# as they are).
is_json() { [[ $(head -c 1 "$1") == "{" ]]; }

# The JSON documents of an image layout, a field to a line in sorted order,
# then the listing of its layers in archive order.
describe_image() {
  local blob
  for blob in "$1"/blobs/sha256/*; do
    if is_json "$blob"; then tr ',' '\n' <"$blob" && echo; fi
  done | sort
  for blob in "$1"/blobs/sha256/*; do
    is_json "$blob" || tar -tv --full-time -f "$blob"
  done
}

# An image layout's layers, unpacked into one folder.
unpack_layers() {
  local blob
  mkdir -p "$2"
  for blob in "$1"/blobs/sha256/*; do
    is_json "$blob" || tar -x -f "$blob" -C "$2"
  done
}

manifest_digest() { grep -o '"digest":"sha256:[0-9a-f]*"' "$1/index.json" | sort -u; }
if [[ $(manifest_digest "$first/image") == "$(manifest_digest "$second/image")" ]]; then
  step "image: identical, $(manifest_digest "$first/image")"
else
  echo "test-reproducible: the image differs between the builds:"
  diff <(describe_image "$first/image") <(describe_image "$second/image") || true
  diff_contents image unpack_layers
  differences=$((differences + 1))
fi

[[ $differences -eq 0 ]] || fail "$differences of the artifacts differ between the builds; both builds are in $result_dir"
step "the second build made the same packages and image"
