#!/usr/bin/env bash
# Builds the packages (the server's arm64 one among them) and the server's
# image twice from one commit, each time with `make image` in a fresh clone,
# and checks that both builds made the same bytes: the clones differ in path,
# umask, time zone and locale, and the second build starts minutes after the
# first. On a difference it shows which archive members and files differ.
#   packaging/test-reproducible.sh SOURCE_DIR RESULT_DIR
# SOURCE_DIR's HEAD is built, with the changes to its tracked files not yet
# committed. RESULT_DIR receives each build's log, packages and image.
set -euo pipefail

source_dir=$(realpath "$1")
result_dir=$(realpath -m "$2")

step() { echo "test-reproducible: $*"; }
fail() { echo "test-reproducible: FAIL: $*" >&2; exit 1; }

# The tracked files as they are, as a commit aside that leaves the checkout
# and its branch untouched; HEAD itself when nothing is changed.
commit=$(git -C "$source_dir" stash create)
commit=${commit:-$(git -C "$source_dir" rev-parse HEAD)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$result_dir" && mkdir -p "$result_dir"

# build NAME CHECKOUT UMASK TZ LOCALE: clones the commit into CHECKOUT under
# the work folder and runs `make image` there, as someone who got the source
# would, then keeps the packages and the image in RESULT_DIR/NAME.
build() {
  local name=$1 checkout=$work/$2 mask=$3 zone=$4 locale=$5
  step "building in $checkout with umask $mask, TZ=$zone, LC_ALL=$locale"
  git clone --quiet --no-checkout "$source_dir" "$checkout"
  git -C "$checkout" checkout --quiet --detach "$commit"
  # Not the jobserver of a make that runs this test.
  (umask "$mask" && cd "$checkout" &&
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL TZ="$zone" LC_ALL="$locale" make image) >"$result_dir/$name.log" 2>&1 ||
    fail "the $name build failed, see $result_dir/$name.log"
  mkdir -p "$result_dir/$name"
  cp "$checkout"/build/package/*.deb "$checkout"/build/package-arm64/*.deb "$result_dir/$name/"
  cp -r "$checkout/build/package/image" "$result_dir/$name/image"
}

# Paths of different lengths, so that a path compiled into a program also
# moves what follows it; time zones 26 hours apart, and the C locale against
# UTF-8.
build first a 022 UTC0 C.UTF-8
build second "checkout of another length/vorlmark" 002 KIT-14 C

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

for path in "$first"/*.deb; do
  package=$(basename "$path")
  if cmp -s "$first/$package" "$second/$package"; then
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
step "both builds made the same packages and image"
