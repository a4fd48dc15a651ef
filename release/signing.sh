# shellcheck shell=bash
# The release's signing keys: checked before anything is written, and used to
# sign with a fixed time, so that one commit and one key give the same bytes
# (EdDSA signatures are deterministic). Sourced, not run; the caller defines
# fail() and sets:
#   signing_home  the GnuPG home that holds the secret keys
#   signing_keys  the keys that sign, by fingerprint or ID, space-separated
#
#   check_signing_keys EPOCH   fails, naming the key and why, unless every
#                              key can sign at EPOCH and now, and apt's
#                              verifiers (gpgv, and sqv, which Debian 13's apt
#                              uses) accept what it signs
#   signing_epoch EPOCH        prints the time the release is signed at: EPOCH,
#                              or the newest key's creation if that is later
#                              (no verifier takes a signature older than its key)
#   export_public_keys FILE KEY...
#                              writes KEYs' public parts, binary and minimal
#   clearsign EPOCH IN OUT     writes IN clear-signed by every signing key
#   detach_sign EPOCH IN OUT   writes IN's armored detached signature

signing_gpg() {
  gpg --homedir "$signing_home" --batch --no-tty --quiet --trust-model always "$@"
}

# KEY's secret key and subkeys, in GnuPG's colon-separated listing.
signing_key_records() {
  signing_gpg --with-colons --fixed-list-mode --list-secret-keys "$1" 2>/dev/null
}

check_signing_keys() {
  local epoch=$1 key records now probe verdict
  command -v gpg >/dev/null || fail "gpg is missing: install gnupg"
  command -v gpgv >/dev/null || fail "gpgv is missing: install gpgv"
  command -v sqv >/dev/null || fail "sqv is missing: install sqv"
  [[ -n ${signing_home:-} ]] || fail "no signing key: set VORL_RELEASE_GNUPGHOME to the GnuPG home that holds it"
  [[ -d $signing_home ]] || fail "no GnuPG home at $signing_home (VORL_RELEASE_GNUPGHOME)"
  [[ -n ${signing_keys:-} ]] || fail "no signing key: set VORL_RELEASE_KEY to its fingerprint"
  now=$(date +%s)
  for key in $signing_keys; do
    records=$(signing_key_records "$key") || fail "no secret key $key in $signing_home"
    # sec/ssb: field 2 validity (e expired, r revoked), 6 created, 7 expires,
    # 12 capabilities (upper-case S on sec: the key as a whole can sign).
    awk -F: '$1 == "sec" { exit !($12 ~ /S/) }' <<<"$records" || fail "key $key cannot sign: it is expired, revoked or disabled, or has no signing subkey"
    awk -F: -v epoch="$epoch" -v now="$now" '
      ($1 == "sec" || $1 == "ssb") && $12 ~ /s/ && $2 !~ /[erd]/ && ($7 == "" || ($7 > epoch && $7 > now)) { found = 1 }
      END { exit !found }' <<<"$records" ||
      fail "key $key has no signing key valid both now and at the release's time $(date -u -d "@$epoch" '+%F %T') UTC"
  done

  # What apt will verify: a probe signed as the release will be, checked
  # with the public keys alone, by both verifiers.
  probe=$(mktemp -d)
  echo "signing probe" >"$probe/data"
  export_public_keys "$probe/keyring.gpg" $signing_keys
  detach_sign "$(signing_epoch "$epoch")" "$probe/data" "$probe/data.asc" ||
    { rm -rf "$probe"; fail "gpg cannot sign with $signing_keys (a passphrase? the agent must have it, or use a key without one)"; }
  # Debian 13's apt gives sqv a policy of its own where it has one.
  local policy=/usr/share/apt/default-sequoia.config sqv_policy=()
  [[ ! -f $policy ]] || sqv_policy=("SEQUOIA_CRYPTO_POLICY=$policy")
  for key in $signing_keys; do
    if ! verdict=$(env "${sqv_policy[@]}" sqv --keyring "$probe/keyring.gpg" "$probe/data.asc" "$probe/data" 2>&1 >/dev/null); then
      rm -rf "$probe"
      fail "sqv, which Debian 13's apt verifies with, rejects key $key: ${verdict//$'\n'/ }"
    fi
  done
  if ! verdict=$(gpgv --keyring "$probe/keyring.gpg" "$probe/data.asc" "$probe/data" 2>&1); then
    rm -rf "$probe"
    fail "gpgv rejects the signature of $signing_keys: ${verdict//$'\n'/ }"
  fi
  rm -rf "$probe"
}

signing_epoch() {
  local epoch=$1 key created
  for key in $signing_keys; do
    created=$(signing_key_records "$key" | awk -F: '($1 == "sec" || $1 == "ssb") && $6 > newest { newest = $6 } END { print newest + 0 }')
    ((created <= epoch)) || epoch=$created
  done
  echo "$epoch"
}

export_public_keys() {
  local out=$1
  shift
  signing_gpg --export --export-options export-minimal "$@" >"$out"
  [[ -s $out ]] || fail "cannot export the public keys $*"
}

# One --local-user per key: each signs. The digest is SHA-512 whatever the
# key's preferences say, and the time the fixed one.
sign_with() {
  local epoch=$1 key users=()
  shift
  for key in $signing_keys; do users+=(--local-user "$key"); done
  # gpg warns of the fixed time on every call: it is on purpose here.
  signing_gpg --faked-system-time "$epoch!" --digest-algo SHA512 --yes "${users[@]}" "$@" \
    2> >(grep -v 'running with faked system time' >&2)
}

clearsign() { sign_with "$1" --clearsign --output "$3" "$2"; }
detach_sign() { sign_with "$1" --armor --detach-sign --output "$3" "$2"; }
