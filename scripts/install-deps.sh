#!/usr/bin/env bash
# Installs the Debian packages that a task needs, and only those that are
# missing. Safe to run again: with everything present it does nothing.
#
#   scripts/install-deps.sh [TASK...]
#
#   server   build and run the server (`make run`)
#   client   build and run the desktop client too (`make client`)
#   package  build the Debian packages and the server's image (`make package`)
#   build    build everything, the tests too (`make build`)
#   fuzz     the fuzzing build (`make fuzz`)
#   release  build, sign and publish a release (`make release`)
#   bench    the benchmarks under bench/, on top of the whole build
#   test     everything the tests need, all of the above but bench (the default)
#
# It knows Debian 12 (bookworm) and 13 (trixie), and takes each release's
# default package wherever the release has one that fits.
set -euo pipefail

release=unknown
[[ -r /etc/os-release ]] && release=$(. /etc/os-release && echo "${ID:-}-${VERSION_CODENAME:-}")
case $release in
  # Bookworm's default Boost is 1.74, older than the Beast the server is
  # written for; 1.81 is the newest it has.
  # It has no llhttp library: node-llhttp ships the parser's C sources.
  debian-bookworm) boost=libboost1.81-dev buildah_helpers=() docker_client=() peers=(h2o) llhttp=node-llhttp ;;
  # Trixie's default Boost is 1.83. Its buildah does not start without its
  # network helper, even for an image that runs nothing while it is built.
  # Its docker.io leaves the client to a package of its own. It no longer
  # packages h2o, so the benchmarks leave h2o out there.
  debian-trixie) boost=libboost-dev buildah_helpers=(netavark) docker_client=(docker-cli) peers=() llhttp=libllhttp-dev ;;
  *)
    echo "install-deps: supported releases are Debian 12 (bookworm) and Debian 13 (trixie), not ${release}" >&2
    exit 1
    ;;
esac

# Building and running the server, with the flags its package is built with
# (dpkg-buildflags gives Debian's hardening flags); ccache, so that a rebuild
# compiles only what changed since any earlier build.
server=(g++ cmake ninja-build ccache git dpkg-dev "$boost" libfmt-dev)
# The client: the toolkit, and the theme icons (SVG), a font and software
# OpenGL for its window.
client=(pkg-config libgtkmm-4.0-dev adwaita-icon-theme librsvg2-common fonts-dejavu-core libgl1-mesa-dri)
# The libraries the test programs build with (the client's end-to-end test
# reads its accessibility tree with libatspi; the framing check compares the
# server's request framing with llhttp's, http-parser's and h11's): the
# packages are made in the tree the tests are built and run in.
test_programs=(googletest libgtest-dev libx11-dev libxdamage-dev libatspi2.0-dev
  "$llhttp" libhttp-parser-dev python3 python3-h11)
# The packages (CPack reads the programs' linked libraries with file and
# dpkg-shlibdeps) and the image built from them, offline with buildah.
package=(file buildah "${buildah_helpers[@]}")
# The server's arm64 package, cross-compiled with Debian's cross toolchain
# against the arm64 builds of its libraries (multiarch).
cross_arm64=(crossbuild-essential-arm64 "$boost:arm64" libfmt-dev:arm64)
# A release: its fresh roots, the repository made and signed with Debian's
# tools, checked with both of apt's verifiers, and the image pushed and signed.
release=(debootstrap git apt-utils xz-utils gnupg gpgv sqv jq skopeo)
# The sanitizer and fuzzing builds: clang with its sanitizer and libFuzzer
# runtimes (the release's default clang's), and llvm-symbolizer for the source
# lines in their reports.
sanitizers=(clang libclang-rt-dev llvm)
# The rest of the tests.
tests=(
  # the private network namespaces the test programs run in, and what they
  # fetch with
  iproute2 util-linux curl
  # the arm64 server run under user-mode emulation
  qemu-user
  # the scale-out example's balancer
  nginx
  # the client's headless session (display, clicks, session bus with the
  # accessibility service)
  xvfb xdotool dbus-daemon at-spi2-core
  # the packages installed into a fresh root and checked as Debian does; the
  # manual pages, the desktop entry, the AppStream data and the units; the
  # server package booted under systemd in a container
  debootstrap lintian mandoc man-db desktop-file-utils appstream systemd systemd-container
  # the image run under a docker daemon of the test's own, with runc, and
  # loaded into it with skopeo, its index read with jq; AppArmor's parser
  # loads docker's profile on kernels that enforce AppArmor. The cluster
  # manifests, and the node and npm that install and run the check against
  # the API's schemas (on trixie, kubernetes-client only brings its kubectl).
  docker.io "${docker_client[@]}" containerd runc apparmor skopeo jq kubernetes-client nodejs npm
  # the Deployment's pod run by podman with crun; podman builds the pod's
  # infra image around catatonit
  podman crun catatonit
  # the release's repository served to apt by nginx, its image pushed to a
  # registry and pulled by podman, a signature taken apart with gpgsplit
  "${release[@]}" docker-registry gnupg-utils
)
# The benchmarks' load generator, the servers they are measured against, the
# tools that count and profile the server's system calls, the container the
# journal's speed is measured in, the library of the in-process ones and the
# plotter of bench/scale's curves.
bench=(wrk nginx "${peers[@]}" iproute2 strace linux-perf debootstrap systemd-container libbenchmark-dev
  gnuplot-nox)

packages=()
for task in "${@:-test}"; do
  case $task in
    server) packages+=("${server[@]}") ;;
    client) packages+=("${server[@]}" "${client[@]}") ;;
    build) packages+=("${server[@]}" "${client[@]}" "${test_programs[@]}") ;;
    package) packages+=("${server[@]}" "${client[@]}" "${test_programs[@]}" "${package[@]}" "${cross_arm64[@]}") ;;
    fuzz) packages+=("${server[@]}" "${sanitizers[@]}") ;;
    release) packages+=("${release[@]}") ;;
    # The benchmarks build with `make build`, tests included.
    bench) packages+=("${server[@]}" "${client[@]}" "${test_programs[@]}" "${bench[@]}") ;;
    test) packages+=("${server[@]}" "${client[@]}" "${test_programs[@]}" "${package[@]}" "${cross_arm64[@]}"
      "${sanitizers[@]}" "${tests[@]}") ;;
    *) echo "usage: $0 [server|client|build|package|fuzz|release|bench|test]..." >&2; exit 2 ;;
  esac
done

# Whether the kubectl or npm found first in PATH is as new as the tests need:
# kubectl 1.20, Debian 12's and the oldest they were run with (a JSONPath
# prints lists as JSON only from 1.19 on, and check-manifests.sh compares
# them so); npm 7, the first to read the schemas' lockfile (version 3).
fits() {
  local program=$1 minimum version
  command -v "$program" >/dev/null || return 1
  case $program in
    kubectl)
      minimum=1.20
      version=$(kubectl version --client -o json 2>/dev/null | sed -n 's/^ *"gitVersion": *"v\([0-9.]*\).*/\1/p') || true
      ;;
    npm) minimum=7 version=$(npm --version 2>/dev/null) || true ;;
  esac
  [[ -n $version && $(printf '%s\n' "$minimum" "$version" | sort -V | head -n 1) == "$minimum" ]] && return 0
  echo "install-deps: $(command -v "$program") is $program ${version:-of unknown version}, not the $minimum or later that the tests need:" \
    "installing Debian's; upgrade or remove that one if it clashes with it or comes first in PATH"
  return 1
}

missing=()
native=$(dpkg --print-architecture)
for package in "${packages[@]}"; do
  # A name without an architecture means this machine's (or all
  # architectures'); dpkg-query also reports the other architectures' of it.
  architectures="$native|all"
  [[ $package == *:* ]] && architectures=${package#*:}
  status=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$package" 2>/dev/null || true)
  grep -Eqx "($architectures) installed" <<<"$status" && continue
  # Another package's kubectl, or the npm that another package's nodejs comes
  # with, serves as well as Debian's (whose files would clash with it) when
  # the tests can use it; for an older one, Debian's is installed.
  [[ $package == kubernetes-client ]] && fits kubectl && continue
  [[ $package == npm ]] && fits npm && continue
  missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

fail() {
  echo "install-deps: cannot install ${missing[*]}: $1" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "not root; run 'sudo make deps' or install them with apt-get"

log=$(mktemp --tmpdir vorlmark-install-deps.XXXXXX.log)
trap 'rm -f "$log"' EXIT
# Why apt or dpkg failed, from its log: for each package dpkg could not
# install or configure, what it printed from the step it failed in (the
# maintainer script's own output among it) to the reason; then apt's errors.
explain_failure() {
  awk '/^(Preparing to unpack|Unpacking|Setting up|Removing|Processing triggers for) / { step = "" }
       { step = step "  " $0 "\n" }
       /^dpkg: error processing/ { printf "%s", step; if ((getline reason) > 0) print "  " reason; step = "" }' "$log" |
    tail -n 40
  grep -E '^(E|Err): ' "$log" | tail -n 5 | sed 's/^/  /'
}
apt_quietly() {
  # No one answers a question: standard input is empty, and apt is told
  # below how to settle configuration files.
  if ! apt-get "$@" </dev/null >>"$log" 2>&1; then
    trap - EXIT
    {
      echo "install-deps: apt-get $1 failed:"
      explain_failure
      echo "install-deps: the whole log is in $log"
    } >&2
    fail "apt-get $1 failed (see above)"
  fi
}

echo "install-deps: installing ${missing[*]}"
# Once installed, Debian's docker daemon starts, now and at every boot, and
# makes a bridge on a private network and firewall rules; its registry
# listens on every address. The tests start their own in namespaces of their
# own (scripts/with-docker.sh, release/test-image-signing.sh), so these
# installed here stay masked: `systemctl unmask UNIT` to use one. The links
# are those `systemctl mask` makes, made here also where systemd is not
# installed yet; a unit of the administrator's own stays.
mask_before_installing() {
  local package=$1 unit link
  shift
  [[ " ${missing[*]} " == *" $package "* ]] || return 0
  mkdir -p /etc/systemd/system
  for unit; do
    link=/etc/systemd/system/$unit
    [[ -e $link || -L $link ]] || ln -s /dev/null "$link" || fail "cannot mask $unit before installing $package"
  done
}
mask_before_installing docker.io docker.service docker.socket
mask_before_installing docker-registry docker-registry.service
export DEBIAN_FRONTEND=noninteractive
# arm64's packages are in the lists, and installable beside this machine's,
# once dpkg knows the architecture.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64 || fail "cannot add the arm64 architecture to dpkg"
fi
# A fresh machine has empty package lists, and old lists may name versions the
# mirror no longer has, so the lists are refreshed before installing.
apt_quietly update -q
# A configuration file that the machine changed and a package also ships
# keeps the machine's version, as an unattended Debian install keeps it,
# instead of stopping at dpkg's question.
apt_quietly install -y -q --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
