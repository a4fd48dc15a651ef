#!/usr/bin/env bash
# Installs the built packages into a fresh Debian root and checks what they
# installed: the server answers /api/index, its socket and service units
# verify and are enabled (and forgotten on purge), the desktop entry
# validates and the AppStream data names it, and every library the programs
# link is present.
#   packaging/test-package.sh PACKAGE_DIR
set -euo pipefail

package_dir=$(realpath "$1")
root=$package_dir/root
here=$(dirname "$(realpath "$0")")

step() { echo "test-package: $*"; }
fail() { echo "test-package: FAIL: $*" >&2; exit 1; }

# The newest build of each package; `make package` makes them.
newest() { ls -t "$package_dir"/"$1"_*.deb 2>/dev/null | head -n 1 || true; }
server_deb=$(newest vorlmark-server)
client_deb=$(newest vorlmark-client)
[[ -n $server_deb && -n $client_deb ]] || fail "no packages in $package_dir: run 'make package' first"

step "installing $(basename "$server_deb") and $(basename "$client_deb") into a fresh root"
"$here/fresh-root.sh" "$root" "" "$server_deb" "$client_deb"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

step "checking what the packages installed"
installed=$(in_root dpkg -L vorlmark-server vorlmark-client)
app_id=invalid.vorlmark.client
for path in /usr/bin/vorl_server /usr/lib/systemd/system/vorl_server.{service,socket} \
            /usr/share/man/man8/vorl_server.8.gz /usr/share/doc/vorlmark-{server,client}/{copyright,changelog.gz} \
            /usr/bin/vorl_client /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
            /usr/share/man/man1/vorl_client.1.gz; do
  grep -qx "$path" <<<"$installed" || fail "$path is not installed"
done
for program in vorl_server vorl_client; do
  missing=$(in_root ldd "/usr/bin/$program" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$program links libraries its package does not depend on: $missing"
done

step "validating the desktop entry, the AppStream data and the units"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "the desktop entry does not validate"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "the AppStream data does not launch the desktop entry"
# The units' Documentation= names manual pages, which must be in the root.
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
  /usr/lib/systemd/system/vorl_server.socket /usr/lib/systemd/system/vorl_server.service ||
  fail "the units do not verify"
# Without a running systemd the maintainer scripts only enable the units.
for link in sockets.target.wants/vorl_server.socket multi-user.target.wants/vorl_server.service; do
  [[ -L $root/etc/systemd/system/$link ]] || fail "installing did not enable ${link#*/}"
done

step "running the installed server in a private network namespace"
"$here/../scripts/serve-from-root.sh" "$root" || fail "the installed server does not serve"
step "purging the server package"
in_root apt-get purge -y -q vorlmark-server >>"$root.apt.log" 2>&1 || fail "the server package does not purge cleanly"
leftovers=$(cd "$root" && find etc/systemd var/lib/systemd -name 'vorl_server*' 2>/dev/null)
[[ -z $leftovers ]] || fail "purging left the units' links or state behind: $leftovers"
step "PASS"
