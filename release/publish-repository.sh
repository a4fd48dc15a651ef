#!/usr/bin/env bash
# Puts the repository made in STAGED (release/make-repository.sh) in place
# at PUBLISHED, the folder a web server serves, so that a client reading it
# meanwhile sees the old repository or the new one, never a mixture: first
# what no published index names yet (new packages, indexes under their
# hashes), then the indexes under their names, each file by a rename, and
# every InRelease last. The indexes the old InRelease names stay under their
# hashes, so a client that read it still finds them.
#
# A package file PUBLISHED already holds under the same name with other bytes
# stops it before anything is written: a published version is never
# rewritten.
#   release/publish-repository.sh STAGED PUBLISHED
set -euo pipefail
umask 022

(($# == 2)) || { echo "usage: $0 STAGED PUBLISHED" >&2; exit 2; }
staged=$(realpath "$1")
published=$(realpath -m "$2")
fail() { echo "publish-repository: $*" >&2; exit 1; }
[[ -f $staged/vorlmark-archive-keyring.gpg && -d $staged/dists ]] || fail "$staged holds no repository"

cd "$staged"
# A repository without signatures is put in place too, only for tests.
shopt -s nullglob
mapfile -t packages < <(find pool -type f | sort)
for file in "${packages[@]}"; do
  [[ ! -e $published/$file ]] || cmp -s "$file" "$published/$file" ||
    fail "$published already publishes $file with other bytes: a published version is never rewritten; release a new one"
done

# Copied beside its place, then renamed over it, so that no reader sees a
# file in part. On failure the copies in part go; what is already in place
# is named by no published index yet, or is whole.
parts=()
trap 'rm -f "${parts[@]}"' EXIT
put() {
  local file
  for file; do
    [[ ! -e $published/$file ]] || ! cmp -s "$file" "$published/$file" || continue
    mkdir -p "$published/$(dirname "$file")"
    parts+=("$published/$file.part")
    # Dated now, not as made: a web server answers "not modified" to a
    # client that asks since a time a new file shares with an old one.
    cp "$file" "$published/$file.part" || fail "cannot write $published/$file"
    mv -f "$published/$file.part" "$published/$file"
  done
}

put "${packages[@]}"
mapfile -t hashed < <(find dists -path '*/by-hash/*' -type f | sort)
put "${hashed[@]}"
mapfile -t indexes < <(find dists -type f ! -path '*/by-hash/*' ! -name Release ! -name Release.gpg ! -name InRelease | sort)
put "${indexes[@]}"
put dists/*/Release dists/*/Release.gpg
put vorlmark-archive-keyring.gpg vorlmark-*.sources
put dists/*/InRelease
echo "publish-repository: $published holds the repository of $staged"
