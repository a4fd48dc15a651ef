#!/usr/bin/env bash
# Checks that every relative link in the project's documents leads somewhere:
# the file or folder it names exists inside the tree, and a #fragment names a
# heading of the markdown file it points into, as GitHub makes their anchors
# (lowercase, spaces to '-', punctuation but '-' and '_' dropped, a repeated
# heading's anchor numbered -1, -2, ...). Links with a scheme (https:,
# mailto:) and text in code spans or fenced code blocks are left alone.
#   scripts/check-doc-links.sh [SOURCE_DIR]
set -euo pipefail
# Anchors keep non-ASCII letters, which the lowercasing must know.
export LC_ALL=C.UTF-8

root=$(realpath "${1:-$(dirname "$0")/..}")
cd "$root"
documents=(README.md docs/*.md packaging/README.md bench/README.md bench/client/README.md)

step() { echo "check-doc-links: $*"; }
fail() { echo "check-doc-links: FAIL: $*" >&2; exit 1; }
broken=0
report() { echo "check-doc-links: FAIL: $*" >&2; broken=$((broken + 1)); }

# The lines of FILE outside fenced code blocks.
outside_fences() { awk '/^ *(```|~~~)/ { fenced = !fenced; next } !fenced' "$1"; }

# The anchors of FILE's headings, one a line.
anchors() {
  local heading slug key
  local -A seen=()
  while IFS= read -r heading; do
    heading=$(sed -E 's/^#+[[:space:]]+//; s/[[:space:]]+#+[[:space:]]*$//' <<<"$heading")
    slug=$(sed -E 's/[^[:alnum:] _-]//g; s/ /-/g' <<<"${heading,,}")
    # Keyed with a prefix: a heading of punctuation alone has an empty anchor.
    key="_$slug"
    if [[ -v seen[$key] ]]; then
      seen[$key]=$((${seen[$key]} + 1))
      echo "$slug-${seen[$key]}"
    else
      seen[$key]=0
      echo "$slug"
    fi
  done < <(outside_fences "$1" | grep -E '^#{1,6}[[:space:]]')
}

# The targets of FILE's inline links and images and of its link definitions,
# one a line; code spans, which may cross lines, are dropped first.
targets() {
  # shellcheck disable=SC2016 # the backquotes are markdown's, for sed
  outside_fences "$1" | sed -z 's/`[^`]*`//g' |
    grep -oE '\]\([^)]*\)|^ {0,3}\[[^]]+\]:[[:space:]]*[^[:space:]]+' |
    sed -E 's/^\]\(//; s/\)$//; s/^ *\[[^]]+\]:[[:space:]]*//; s/^<([^>]*)>.*/\1/; s/[[:space:]].*//'
}

declare -A anchors_of=()
links=0
for document in "${documents[@]}"; do
  [[ -f $document ]] || fail "$document is missing"
  count=0
  while IFS= read -r target; do
    [[ -n $target && ! $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]] || continue
    count=$((count + 1))
    path=${target%%#*}
    fragment=''
    [[ $target == *'#'* ]] && fragment=${target#*#}
    if [[ -z $path ]]; then
      destination=$document
    else
      path=${path//%20/ }
      if [[ $path == /* ]]; then path=${path#/}; else path=$(dirname "$document")/$path; fi
      destination=$(realpath -m --relative-to="$root" "$path")
      if [[ $destination == ..* || ! -e $destination ]]; then
        report "$document: '$target': no $destination in the tree"
        continue
      fi
    fi
    [[ -n $fragment && $destination == *.md ]] || continue
    [[ -v anchors_of[$destination] ]] || anchors_of[$destination]=$(anchors "$destination")
    grep -qxF -- "$fragment" <<<"${anchors_of[$destination]}" ||
      report "$document: '$target': no heading with the anchor #$fragment in $destination"
  done < <(targets "$document")
  step "$document: $count relative links"
  links=$((links + count))
done

((broken == 0)) || fail "$broken of $links links lead nowhere"
step "PASS: $links links in ${#documents[@]} documents"
