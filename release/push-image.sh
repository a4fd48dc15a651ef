#!/usr/bin/env bash
# Publishes the server's image: pushes the image index of an OCI layout (the
# one `make image` writes) to a registry under each tag the layout carries,
# byte for byte, signed with a GnuPG key, and prints the index's digest.
#   release/push-image.sh LAYOUT REGISTRY_REPO GNUPGHOME KEY_ID [LOOKASIDE_DIR]
# REGISTRY_REPO is a repository such as registry.example.org/vorlmark/server.
# The signatures are not the registry's to hold: they go to LOOKASIDE_DIR (or
# $VORL_RELEASE_LOOKASIDE), a signature store of static files that the release
# publishes beside its apt repository and that users' registries.d names as
# the repository's "lookaside". With VORL_RELEASE_SIGSTORE_KEY, a private
# key that `skopeo generate-sigstore-key` made, and its passphrase in the
# file VORL_RELEASE_SIGSTORE_PASSPHRASE_FILE, each tag is signed with it too,
# as a sigstore signature the registry holds beside the image. A registry
# without TLS is reached when the registries.conf that
# CONTAINERS_REGISTRIES_CONF names lists it as insecure.
set -euo pipefail

step() { echo "push-image: $*" >&2; }
fail() { echo "push-image: FAIL: $*" >&2; exit 1; }

(($# == 4 || $# == 5)) || { echo "usage: $0 LAYOUT REGISTRY_REPO GNUPGHOME KEY_ID [LOOKASIDE_DIR]" >&2; exit 2; }
layout=$(realpath -m "$1")
repository=$2
export GNUPGHOME=$3
key_id=$4
lookaside=${5:-${VORL_RELEASE_LOOKASIDE:-}}
[[ -n $lookaside ]] || fail "no signature store: give LOOKASIDE_DIR or set VORL_RELEASE_LOOKASIDE"
lookaside=$(realpath -m "$lookaside")

for tool in skopeo:skopeo jq:jq gpg:gnupg; do
  command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is missing: install the ${tool#*:} package"
done
[[ -f $layout/index.json ]] || fail "no OCI layout at $layout: run 'make image' first"

# Every tag of the layout names the same index, whose digest the registry
# must keep: it is what the signatures sign and what users pin.
mapfile -t tags < <(jq -r '.manifests[].annotations["org.opencontainers.image.ref.name"] // empty' "$layout/index.json")
((${#tags[@]} > 0)) || fail "the layout at $layout carries no tag"
digests=$(jq -r '[.manifests[] | select(.annotations["org.opencontainers.image.ref.name"]) | .digest] | unique | join(" ")' "$layout/index.json")
[[ $digests == sha256:* && $digests != *" "* ]] || fail "the layout's tags name more than one image: $digests"
digest=$digests
[[ -d $GNUPGHOME ]] || fail "no GnuPG home at $GNUPGHOME"
gpg --batch --list-secret-keys -- "$key_id" >/dev/null 2>&1 || fail "no secret key $key_id in $GNUPGHOME"
sigstore_key=${VORL_RELEASE_SIGSTORE_KEY:-}
if [[ -n $sigstore_key ]]; then
  [[ $(skopeo copy --help) == *--sign-by-sigstore-private-key* ]] ||
    fail "$(skopeo --version) cannot sign with a sigstore key: install Debian 13's skopeo"
  [[ -r $sigstore_key ]] || fail "cannot read the sigstore key $sigstore_key"
  [[ -r ${VORL_RELEASE_SIGSTORE_PASSPHRASE_FILE:-} ]] ||
    fail "no passphrase for the sigstore key: set VORL_RELEASE_SIGSTORE_PASSPHRASE_FILE"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$lookaside" "$work/gpg.d" "$work/sigstore.d"
# GnuPG signatures are written to the store, and read from it when a tag is
# copied; sigstore signatures go to the registry, as images of their own.
cat >"$work/gpg.d/lookaside.yaml" <<EOF
default-docker:
  lookaside: file://$lookaside
  lookaside-staging: file://$lookaside
EOF
cat >"$work/sigstore.d/attachments.yaml" <<EOF
default-docker:
  use-sigstore-attachments: true
EOF
# The layout is this machine's own build; what is read back from the registry
# to be tagged again must carry a signature of the key.
gpg --batch --export -- "$key_id" >"$work/key.gpg"
cat >"$work/policy.json" <<EOF
{
  "default": [{"type": "reject"}],
  "transports": {
    "oci": {"": [{"type": "insecureAcceptAnything"}]},
    "docker": {"": [{"type": "signedBy", "keyType": "GPGKeys", "keyPath": "$work/key.gpg"}]}
  }
}
EOF
# skopeo 1.9 does not read CONTAINERS_REGISTRIES_CONF itself, as podman does.
registries_conf=()
[[ -z ${CONTAINERS_REGISTRIES_CONF:-} ]] || registries_conf=(--registries-conf "$CONTAINERS_REGISTRIES_CONF")
skopeo=(skopeo --policy "$work/policy.json" --registries.d "$work/gpg.d" "${registries_conf[@]}")
sigstore_skopeo=(skopeo --insecure-policy --registries.d "$work/sigstore.d" "${registries_conf[@]}")
copy=(copy --quiet --all --preserve-digests)

# push_signed SOURCE DESTINATION: copies and signs with each key. skopeo
# takes one key a copy when a passphrase is given, so the sigstore
# signatures come from a second copy of the pushed image onto itself, one
# that sees only them: the registry adds to the signatures it holds of a
# digest, where the store's would be written anew, without the GnuPG ones.
# The manifests it reads back are those the first copy wrote, which the
# check below compares with the layout.
push_signed() {
  "${skopeo[@]}" "${copy[@]}" --sign-by "$key_id" "$1" "$2" || return
  [[ -n $sigstore_key ]] || return 0
  "${sigstore_skopeo[@]}" "${copy[@]}" --remove-signatures \
    --sign-by-sigstore-private-key "$sigstore_key" --sign-passphrase-file "$VORL_RELEASE_SIGSTORE_PASSPHRASE_FILE" "$2" "$2"
}

# A push writes the store's signatures of the digest anew, from those of its
# source: the first tag comes from the layout, which holds none, and each
# other tag from the first tag in the registry, keeping the signatures made
# so far. A tag's signature names that tag, and a pull by tag accepts no
# other's.
first=${tags[0]}
step "pushing $digest as $repository:$first"
push_signed "oci:$layout:$first" "docker://$repository:$first" || fail "cannot push $layout to $repository:$first"
for tag in "${tags[@]:1}"; do
  step "tagging it $repository:$tag"
  push_signed "docker://$repository:$first" "docker://$repository:$tag" || fail "cannot tag $repository:$first as $tag"
done

# The registry's own bytes for each tag, not what skopeo meant to write.
for tag in "${tags[@]}"; do
  pushed=sha256:$("${skopeo[@]}" inspect --raw "docker://$repository:$tag" | sha256sum | cut -d ' ' -f 1) ||
    fail "cannot read $repository:$tag back"
  [[ $pushed == "$digest" ]] || fail "$repository:$tag is $pushed, not the layout's $digest"
done
echo "$digest"
