#!/usr/bin/env bash
# Installs the Debian packages that building and testing Vorlmark needs, and
# only those that are missing. Safe to run again: with everything present it
# does nothing. With the argument "bench" it also installs what the benchmarks
# under bench/ run: wrk, the peers nginx and h2o, and strace and perf.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libfmt-dev
  libgtkmm-4.0-dev
  # tests
  googletest libgtest-dev
  iproute2 util-linux
  # the scale-out example's test: nginx as the balancer, curl as the client
  nginx curl
  # client: theme icons (SVG), a font and software OpenGL for the window, and
  # the headless session its tests run in (display, clicks, session bus with
  # the accessibility service)
  adwaita-icon-theme librsvg2-common fonts-dejavu-core libgl1-mesa-dri
  xvfb xdotool dbus-daemon at-spi2-core libx11-dev libxdamage-dev libatspi2.0-dev
  # the sanitizer and fuzzing builds: clang with its sanitizer and libFuzzer
  # runtimes, and llvm-symbolizer for the source lines in their reports
  clang libclang-rt-14-dev llvm
  # packaging (CPack reads the programs' linked libraries with file and
  # dpkg-shlibdeps)
  dpkg-dev file debootstrap desktop-file-utils systemd
)
if [[ ${1:-} == bench ]]; then
  packages+=(wrk nginx h2o strace linux-perf)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

fail() {
  echo "install-deps: cannot install ${missing[*]}: $1" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "not root; run 'sudo make deps' or install them with apt-get"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt_quietly() {
  apt-get "$@" >>"$log" 2>&1 ||
    fail "apt-get $1 failed: $(grep -E '^(E|Err):' "$log" | tail -n 1 || echo 'see apt-get')"
}

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has empty package lists, and old lists may name versions the
# mirror no longer has, so the lists are refreshed before installing.
apt_quietly update -q
apt_quietly install -y -q --no-install-recommends "${missing[@]}"
