#!/usr/bin/env bash
# Builds the server's image from the package build and checks it as far as a
# machine that cannot run containers allows: its settings (an unprivileged
# user, port 8080, the server as entry point), a root holding nothing but the
# server and what it links, and that root's server, run as the image's user
# in a private network namespace, answering /api/index.
#   deploy/image/test-image.sh PACKAGE_DIR
set -euo pipefail

package_dir=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
layout=$package_dir/image

fail() { echo "test-image: FAIL: $*" >&2; exit 1; }
step() { echo "test-image: $*"; }

"$here/build-image.sh" "$package_dir" "$layout"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step "unpacking the root file system of the image"
umoci unpack --image "$layout:latest" "$work/bundle" >/dev/null || fail "umoci cannot unpack the image"
rootfs=$work/bundle/rootfs
# umoci turns the image's settings into a runtime configuration.
config=$(tr -d ' \t\n' <"$work/bundle/config.json")

uid=$(grep -o '"user":{"uid":[0-9]*' <<<"$config" | grep -o '[0-9]*$') || fail "the image names no user"
gid=$(grep -o '"gid":[0-9]*' <<<"$config" | head -n 1 | grep -o '[0-9]*$')
((uid != 0)) || fail "the image runs as root"
grep -q '"args":\["/usr/bin/vorl_server"\]' <<<"$config" || fail "the image does not run the server: $config"
grep -q '"org.opencontainers.image.exposedPorts":"8080/tcp"' <<<"$config" || fail "the image does not expose 8080/tcp"

# Nothing but the server, its libraries and loader, their copyright files and
# the user's entry: no shell, no package manager.
unexpected=$(cd "$rootfs" && find . -type f ! -path './usr/bin/vorl_server' ! -path './usr/share/doc/*/copyright' \
  ! -name '*.so*' ! -path './etc/passwd' ! -path './etc/group')
[[ -z $unexpected ]] || fail "the image holds more than the server needs: $unexpected"

step "running the image's server as user $uid in a private network namespace"
"$here/../../scripts/serve-from-root.sh" "$rootfs" "$uid:$gid" "$work/server.log" ||
  fail "the image's server does not serve"
grep -q 'Listening on' "$work/server.log" || fail "the server logged nothing on standard error"
step "PASS"
