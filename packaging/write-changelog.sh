#!/usr/bin/env bash
# Writes the packages' changelog in Debian's format, compressed: one entry for
# VERSION for the release DISTRIBUTION (a codename) with the subjects of the
# commits since the last release tag, dated by the last commit.
#   packaging/write-changelog.sh SOURCE_DIR PACKAGE VERSION DISTRIBUTION MAINTAINER OUTPUT
set -euo pipefail
source_dir=$1 package=$2 version=$3 distribution=$4 maintainer=$5 output=$6

git_in() { git -C "$source_dir" "$@" 2>/dev/null; }

range=HEAD
if tag=$(git_in describe --tags --abbrev=0 --match 'v[0-9]*'); then
  range=$tag..HEAD
fi
changes=$(git_in log --no-merges --format=%s "$range" || true)
date=$(git_in log -1 --format=%aD || date -R)

# Each change as a bullet, wrapped to fit Debian's 80 columns.
bullets() {
  if [[ -z $changes ]]; then
    echo "  * Release ${tag:-$version}."
    return
  fi
  while IFS= read -r subject; do
    fold -s -w 74 <<<"$subject" | sed -e 's/ *$//' -e '1s/^/  * /' -e '2,$s/^/    /'
  done <<<"$changes"
}

{
  echo "$package ($version) $distribution; urgency=medium"
  echo
  bullets
  echo
  echo " -- $maintainer  $date"
} | gzip -9n >"$output"
