#!/usr/bin/env bash
# Installs the built packages into a fresh Debian root and checks what they
# installed: the server answers /api/index, its unit verifies, the desktop
# entry validates, and every library the programs link is present.
#   packaging/test-package.sh PACKAGE_DIR
set -euo pipefail

package_dir=$(realpath "$1")
root=$package_dir/root
base_tarball=$package_dir/bookworm-minbase.tar.gz

step() { echo "test-package: $*"; }
fail() { echo "test-package: FAIL: $*" >&2; exit 1; }

# The newest build of each package; `make package` makes them.
newest() { ls -t "$package_dir"/"$1"_*.deb 2>/dev/null | head -n 1; }
server_deb=$(newest vorlmark-server)
client_deb=$(newest vorlmark-client)
[[ -n $server_deb && -n $client_deb ]] || fail "no packages in $package_dir: run 'make package' first"

# A minimal bookworm is made once per build tree and unpacked afresh each run.
if [[ ! -f $base_tarball ]]; then
  step "bootstrapping a minimal Debian bookworm root"
  rm -rf "$root" && mkdir -p "$root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$package_dir/debootstrap.log" 2>&1 ||
    fail "debootstrap failed, see $package_dir/debootstrap.log"
  tar -C "$root" -czf "$base_tarball.part" . && mv "$base_tarball.part" "$base_tarball"
fi
rm -rf "$root" && mkdir -p "$root"
tar -C "$root" -xzf "$base_tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$server_deb" "$client_deb" "$root/tmp/"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

step "installing $(basename "$server_deb") and $(basename "$client_deb")"
in_root apt-get update -q >"$package_dir/apt.log" 2>&1 || fail "apt-get update in the fresh root failed"
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$server_deb")" "/tmp/$(basename "$client_deb")" \
  >>"$package_dir/apt.log" 2>&1 || fail "the packages do not install cleanly, see $package_dir/apt.log"

step "checking what the packages installed"
installed=$(in_root dpkg -L vorlmark-server vorlmark-client)
for path in /usr/bin/vorl_server /usr/lib/systemd/system/vorl_server.service \
            /usr/bin/vorl_client /usr/share/applications/vorl_client.desktop; do
  grep -qx "$path" <<<"$installed" || fail "$path is not installed"
done
for program in vorl_server vorl_client; do
  missing=$(in_root ldd "/usr/bin/$program" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$program links libraries its package does not depend on: $missing"
done

step "validating the desktop entry and the service unit"
desktop-file-validate "$root/usr/share/applications/vorl_client.desktop" || fail "the desktop entry does not validate"
systemd-analyze verify --root="$root" /usr/lib/systemd/system/vorl_server.service || fail "the unit does not verify"

step "running the installed server in a private network namespace"
answer=$(unshare --net sh -c '
  ip link set lo up
  chroot "$1" /usr/bin/vorl_server 2>/dev/null &
  server=$!
  status=1
  for _ in $(seq 100); do
    curl -s -i --max-time 5 http://127.0.0.1:8080/api/index && { status=0; break; }
    sleep 0.05
  done
  kill $server
  exit $status' sh "$root") || fail "the installed server does not answer"
grep -q '^HTTP/1.1 200' <<<"$answer" || fail "unexpected answer: $answer"
grep -q '"AtlasLoot"' <<<"$answer" || fail "the body is not the catalogue: $answer"
step "PASS"
