#!/usr/bin/env bash
# Installs the Kubernetes API's types and schemas as package-lock.json pins
# them into PACKAGES_DIR, then checks the manifests against them with the
# network cut off (test-schemas.js), so that nothing but the install reaches
# the registry.
#   deploy/kubernetes/schemas/check-schemas.sh PACKAGES_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")" && pwd)
packages_dir=$(realpath -m "$1")

command -v npm >/dev/null || { echo "check-schemas: FAIL: no npm; install nodejs and npm (scripts/install-deps.sh test)" >&2; exit 1; }
mkdir -p "$packages_dir"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$packages_dir/"
npm ci --prefix "$packages_dir" --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error
exec unshare --net node "$source_dir/test-schemas.js" "$packages_dir"
