#!/usr/bin/env bash
# Prints the Debian archive to bootstrap RELEASE from, taken from this
# machine's own apt sources (one-line or deb822, with whatever mirror or proxy
# they name): the first source that carries RELEASE's main component, or else
# the first that carries the main component of the machine's own release, as
# the same archive holds every release.
#   scripts/debian-archive.sh RELEASE
set -euo pipefail

release=$1
own_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# Each line: the source's URI, its suite as written, and the codename its
# Release file gives. Sources whose lists were never fetched are listed only
# without the Release file's fields, so both listings are read.
list_sources() {
  apt-get indextargets "$@" --format '$(REPO_URI) $(RELEASE) $(CODENAME)' 'Target-Of: deb' 'Component: main' 2>/dev/null
}
targets=$(list_sources; list_sources --no-release-info) || true
for wanted in "$release" "$own_release"; do
  archive=$(awk -v wanted="$wanted" '$2 == wanted || $3 == wanted { print $1; exit }' <<<"$targets")
  if [[ -n $archive ]]; then
    echo "$archive"
    exit 0
  fi
done
echo "debian-archive: no apt source of this machine carries the main component of $release or $own_release" >&2
exit 1
