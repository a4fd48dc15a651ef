#!/usr/bin/env bash
# Makes a throwaway ed25519 signing key without a passphrase in GNUPGHOME,
# valid for a year from CREATED (seconds since the epoch, by default a month
# ago, so that tests may date signatures in the past), and prints its
# fingerprint. For tests only: a release is signed with the releaser's key.
#   release/throwaway-key.sh GNUPGHOME NAME [CREATED]
set -euo pipefail

home=$1 name=$2 created=${3:-$(($(date +%s) - 30 * 86400))}
mkdir -p -m 0700 "$home"
gpg --homedir "$home" --batch --quiet --faked-system-time "$created!" --passphrase '' \
  --quick-gen-key "Vorlmark $name test key <$name@vorlmark.invalid>" ed25519 sign 1y 2>/dev/null
gpg --homedir "$home" --batch --with-colons --trust-model always --list-keys "$name@vorlmark.invalid" |
  awk -F: '$1 == "fpr" { print $10; exit }'
