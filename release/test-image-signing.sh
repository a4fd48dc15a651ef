#!/usr/bin/env bash
# Checks the signed publication of the server's image end to end: pushes the
# OCI layout with release/push-image.sh to a registry of the test's own
# (Debian's docker-registry), signed with a throwaway GnuPG key, and checks
# that the registry holds the layout's index digest; that podman, under a
# policy that trusts only that key for the server's repository, pulls it by
# each tag and by digest and runs it; and that it refuses what the key did
# not sign as the server: a tag no one signed, an image no one signed, the
# same image signed for another repository, under that name and under the
# server's, and a signature with one byte changed. Runs in network, mount
# and process namespaces of its own, with the registry's storage, podman's
# storage and configuration, the key and the signature store in a temporary
# folder:
#   release/test-image-signing.sh IMAGE_LAYOUT
# IMAGE_LAYOUT is the OCI layout `make image` writes (build/package/image).
set -euo pipefail

# Not yet in namespaces of its own: start again as the first process of new
# ones. When that process ends, the kernel ends every other one inside (the
# registry, gpg-agent, conmon, the server), and the mounts go with it.
if (($$ != 1)); then
  exec unshare --net --mount --pid --fork --kill-child --mount-proc "$0" "$@"
fi

(($# == 1)) || { echo "usage: $0 IMAGE_LAYOUT" >&2; exit 2; }
layout=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
readonly registry=127.0.0.1:5000
readonly repository=$registry/vorlmark/server other=$registry/vorlmark/other

fail() { echo "test-image-signing: FAIL: $*" >&2; exit 1; }
step() { echo "test-image-signing: $*"; }

[[ -f $layout/index.json ]] || fail "no image layout at $layout: run 'make image' first"
export PATH=/usr/sbin:/usr/bin:$PATH
command -v docker-registry >/dev/null || fail "docker-registry is missing: install the docker-registry package"
work=$(mktemp -d)
lookaside=$work/lookaside

# shellcheck source=scripts/podman-sandbox.sh
. "$here/../scripts/podman-sandbox.sh"
podman_sandbox_config "$work"
# The registry is plain HTTP, for podman and skopeo alike.
cat >"$work/registries.conf" <<EOF
[[registry]]
location = "$registry"
insecure = true
EOF
export CONTAINERS_REGISTRIES_CONF=$work/registries.conf
# podman takes its signature stores from registries.d in the user's folder:
# the server's repository is found in the store push-image.sh writes.
export HOME=$work/home
mkdir -p "$HOME/.config/containers/registries.d"
cat >"$HOME/.config/containers/registries.d/vorlmark.yaml" <<EOF
docker:
  $registry:
    lookaside: file://$lookaside
EOF

cleanup() {
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
  gpgconf --kill all 2>/dev/null || true
  podman_sandbox_cleanup "$work"
}
trap cleanup EXIT
# As the first process of its namespace, it gets no signal it does not catch.
trap 'exit 130' INT TERM

ip link set lo up
# Folders crun and the image tools use whatever they are told: crun's state,
# and under /var/lib the cache of layers' digests that skopeo and podman keep.
# What goes there stays in this mount namespace.
podman_sandbox_mounts /run/crun /var/lib

step "starting docker-registry on $registry"
cat >"$work/registry.yaml" <<EOF
version: 0.1
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: $registry
EOF
docker-registry serve "$work/registry.yaml" >"$work/registry.log" 2>&1 &
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://$registry/v2/" && break
  sleep 0.1
done
curl -sf -o /dev/null "http://$registry/v2/" || fail "docker-registry does not answer: $(tail -n 5 "$work/registry.log")"

step "making a throwaway signing key"
export GNUPGHOME=$work/gnupg
key=$("$here/throwaway-key.sh" "$GNUPGHOME" image) || fail "gpg cannot make a key"
gpg --batch --export "$key" >"$work/key.gpg"
# podman accepts the server's repository signed by the key, and nothing else.
policy_of() {
  cat >"$work/policy-$1.json" <<EOF
{
  "default": [{"type": "reject"}],
  "transports": {"docker": {"$repository": [$2]}}
}
EOF
}
policy_of gpg '{"type": "signedBy", "keyType": "GPGKeys", "keyPath": "'"$work/key.gpg"'"}'
kinds=(gpg)
# Where skopeo makes sigstore keys, the image is signed with one too, and
# each kind is checked alone.
if [[ $(skopeo generate-sigstore-key --help 2>/dev/null) == *--output-prefix* ]]; then
  step "making a throwaway sigstore key"
  head -c 32 /dev/urandom | base64 >"$work/sigstore.passphrase"
  skopeo generate-sigstore-key --output-prefix "$work/sigstore" --passphrase-file "$work/sigstore.passphrase" >/dev/null ||
    fail "skopeo cannot make a sigstore key"
  export VORL_RELEASE_SIGSTORE_KEY=$work/sigstore.private VORL_RELEASE_SIGSTORE_PASSPHRASE_FILE=$work/sigstore.passphrase
  policy_of sigstore '{"type": "sigstoreSigned", "keyPath": "'"$work/sigstore.pub"'"}'
  kinds+=(sigstore)
  cat >>"$HOME/.config/containers/registries.d/vorlmark.yaml" <<EOF
    use-sigstore-attachments: true
EOF
fi
pull() { podman pull --quiet --signature-policy "$work/policy-$kind.json" "$1"; }

mapfile -t tags < <(jq -r '.manifests[].annotations["org.opencontainers.image.ref.name"] // empty' "$layout/index.json")
layout_digest=$(jq -r --arg tag "${tags[0]}" \
  '.manifests[] | select(.annotations["org.opencontainers.image.ref.name"] == $tag) | .digest' "$layout/index.json")
[[ $(sha256sum <"$layout/blobs/sha256/${layout_digest#sha256:}") == "${layout_digest#sha256:}  -" ]] ||
  fail "the layout's index is not the $layout_digest its index.json names"
step "the layout's index: $layout_digest, tagged ${tags[*]}"
pushed_digest=$("$here/push-image.sh" "$layout" "$repository" "$GNUPGHOME" "$key" "$lookaside") ||
  fail "push-image.sh failed"
step "pushed as $repository: $pushed_digest"
[[ $pushed_digest == "$layout_digest" ]] || fail "the pushed digest is not the layout's"
[[ -d $lookaside/vorlmark/server@${layout_digest/:/=} ]] ||
  fail "no signature of $layout_digest in the store: $(find "$lookaside" -type f)"

# Impostors to refuse: the same index under a tag the signatures do not
# name; the host's image alone, as a Docker manifest, a digest no one
# signed; and the key's signatures of the same manifests, made for another
# repository.
skopeo=(skopeo --registries-conf "$CONTAINERS_REGISTRIES_CONF" --insecure-policy copy --quiet --remove-signatures)
"${skopeo[@]}" --all --preserve-digests "oci:$layout:${tags[0]}" "docker://$repository:unsigned"
"${skopeo[@]}" --format v2s2 "oci:$layout:${tags[0]}" "docker://$repository:converted"
"$here/push-image.sh" "$layout" "$other" "$GNUPGHOME" "$key" "$lookaside" >/dev/null ||
  fail "push-image.sh failed for $other"

# refused WHAT REFERENCE PATTERN: podman does not pull REFERENCE, and says
# why in words that match PATTERN (not, say, that the registry is away).
refused() {
  local what=$1 reference=$2 pattern=$3 error
  if pull "$reference" >/dev/null 2>"$work/pull.log"; then
    fail "podman pulled $what under the $kind policy: $reference"
  fi
  error=$(grep -v '^Trying to pull' "$work/pull.log" | tail -n 1)
  step "refused $what: $error"
  grep -Eq "$pattern" <<<"$error" || fail "podman refused $what for another reason: $(cat "$work/pull.log")"
}

# The signatures of every manifest, the index's and its images' (which of
# them podman checks is its version's choice, so the cases below change all
# of them). GnuPG's are folders in the store; sigstore's are manifests in the
# registry, under tags named by the digest they sign.
registry_api=http://$registry/v2/vorlmark
sigstore_tags() {
  curl -sf "$registry_api/$1/tags/list" | jq -r '.tags[] | select(endswith(".sig"))'
}
manifest() { curl -sf -H 'Accept: application/vnd.oci.image.manifest.v1+json' "$registry_api/$1/manifests/$2"; }
put_manifest() {
  curl -sf -o /dev/null -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' \
    --data-binary @- "$registry_api/$1/manifests/$2" || fail "the registry refused the manifest $1:$2"
}
store=$lookaside/vorlmark
save_signatures() {
  case $kind in
  gpg) rm -rf "$work/saved" && mkdir "$work/saved" && cp -a "$store"/server@* "$work/saved/" ;;
  sigstore) for tag in $(sigstore_tags server); do manifest server "$tag" >"$work/saved-$tag"; done ;;
  esac
}
restore_signatures() {
  case $kind in
  gpg) rm -rf "$store"/server@* && cp -a "$work/saved"/. "$store/" ;;
  sigstore) for tag in $(sigstore_tags server); do put_manifest server "$tag" <"$work/saved-$tag"; done ;;
  esac
}
signatures_of_other() {
  case $kind in
  gpg)
    rm -rf "$store"/server@*
    for dir in "$store"/other@*; do cp -a "$dir" "$store/server@${dir#*/other@}"; done
    ;;
  sigstore)
    for tag in $(sigstore_tags other); do
      "${skopeo[@]}" --preserve-digests "docker://$other:$tag" "docker://$repository:$tag"
    done
    ;;
  esac
}
# Each signature with one byte of its value changed, in a message that is
# otherwise whole. GnuPG's store holds its packets compressed, where a
# changed byte would only break the decompression; uncompressed, the
# signature packet ends the message. A sigstore signature's value is an
# annotation of its manifest, in base64.
change_signatures() {
  case $kind in
  gpg)
    for signature in "$store"/server@*/signature-*; do
      split=$(mktemp -d -p "$work")
      (cd "$split" && gpgsplit --uncompress --prefix part- "$signature") 2>"$work/gpgsplit.log" ||
        fail "gpgsplit cannot read $signature: $(cat "$work/gpgsplit.log")"
      cat "$split"/part-* >"$signature"
      size=$(stat -c %s "$signature")
      byte=$(od -A n -t u1 -j $((size - 1)) -N 1 "$signature")
      printf '%b' "\\0$(printf %o $((byte ^ 1)))" | dd of="$signature" bs=1 seek=$((size - 1)) conv=notrunc status=none
    done
    ;;
  sigstore)
    for tag in $(sigstore_tags server); do
      manifest server "$tag" | jq -c '.layers[].annotations["dev.cosignproject.cosign/signature"] |=
          (.[0:19] + (if .[19:20] == "A" then "B" else "A" end) + .[20:])' |
        put_manifest server "$tag"
    done
    ;;
  esac
}

for kind in "${kinds[@]}"; do
  step "$kind: pulling by tag and by digest under a policy of this kind alone"
  ids=()
  for reference in "${tags[@]/#/$repository:}" "$repository@$layout_digest"; do
    id=$(pull "$reference" 2>"$work/pull.log") || fail "podman refused $reference: $(cat "$work/pull.log")"
    step "pulled $reference: image $id"
    ids+=("$id")
  done
  [[ $(printf '%s\n' "${ids[@]}" | sort -u | wc -l) == 1 ]] || fail "the pulls gave different images: ${ids[*]}"

  if [[ $kind == gpg ]]; then
    step "running $repository@$layout_digest"
    podman run --rm --detach --pull never --network host --name server "$repository@$layout_digest" >/dev/null ||
      fail "podman cannot run the image"
    answer=
    for _ in $(seq 100); do
      answer=$(curl -s --max-time 10 "http://127.0.0.1:8080/api/index") && break
      sleep 0.1
    done
    grep -q '"AtlasLoot"' <<<"$answer" || fail "/api/index is not the catalogue: $answer $(podman logs server 2>&1 | tail -n 5)"
    step "the server answers /api/index with the catalogue; stopping it"
    podman stop --time 10 server >/dev/null || fail "podman cannot stop the server"
  fi
  # What the next kind pulls must come from the registry again.
  podman rmi --all --force >/dev/null

  step "$kind: refusing what the key did not sign as the server"
  refused "a tag no one signed" "$repository:unsigned" 'Signature for identity .* is not accepted|A signature was required'
  refused "an image no one signed" "$repository:converted" 'A signature was required, but no signature exists'
  refused "another repository's image" "$other:${tags[0]}" 'rejected by policy'
  save_signatures
  signatures_of_other
  refused "another repository's signatures" "$repository@$layout_digest" 'Signature for identity .* is not accepted'
  restore_signatures
  change_signatures
  refused "a changed signature" "$repository@$layout_digest" 'Invalid GPG signature|cryptographic signature verification failed'
  restore_signatures
done

step "PASS: ${#tags[@]} tags and the digest $layout_digest pulled and run, 5 impostors refused, for each of: ${kinds[*]}"
