# shellcheck shell=bash
# Boots a Debian root with systemd in a container, for the checks of the
# installed server under its service manager; sourced, not run.
#
#   pin_service ROOT UNIT CPU  before booting: runs UNIT's processes on CPU
#                              only
#   boot_root ROOT LOG         boots ROOT with its console written to LOG and
#                              waits until its start-up is done
#   in_booted_root COMMAND...  runs the root's own COMMAND (systemctl,
#                              journalctl, dpkg) in all the container's
#                              namespaces, as a shell inside it would
#   in_booted_network COMMAND...
#                              runs this machine's COMMAND on the container's
#                              network, where only its loopback is
#   stop_booted_root           shuts the container down and removes what was
#                              made for it; safe in any state, for a trap
#
# systemd-nspawn gives the container a network namespace with only loopback
# (--private-network), and registers nothing with this machine's service
# manager or machined (--register=no --keep-unit). With --keep-unit it puts
# itself and the container into cgroups below its caller's own, so it runs in
# a cgroup made for this boot, which keeps two boots apart and goes with it.

booted_root_pid=''    # systemd-nspawn's
booted_root_leader='' # the container's init
booted_root_cgroups=()
booted_root_name=vorl-booted-$$

booted_root_fail() { echo "booted-root: FAIL: $*" >&2; exit 1; }

# The cgroups, one per hierarchy that nspawn places the container in: the
# unified one and, on a machine that also mounts the legacy ones, systemd's.
make_booted_root_cgroups() {
  local hierarchy path mount
  while IFS=: read -r _ hierarchy path; do
    case $hierarchy in
      '') mount=$(findmnt -n -o TARGET -t cgroup2 | head -n 1) ;;
      name=systemd) mount=$(findmnt -n -o TARGET -t cgroup -O name=systemd | head -n 1) ;;
      *) continue ;;
    esac
    [[ -n $mount ]] || continue
    mkdir "$mount$path/$booted_root_name" || booted_root_fail "cannot make a cgroup under $mount$path"
    booted_root_cgroups+=("$mount$path/$booted_root_name")
  done </proc/self/cgroup
}

pin_service() {
  local root=$1 unit=$2 cpu=$3
  mkdir -p "$root/etc/systemd/system/$unit.d"
  printf '[Service]\nCPUAffinity=%s\n' "$cpu" >"$root/etc/systemd/system/$unit.d/cpu.conf"
}

boot_root() {
  local root=$1 log=$2
  command -v systemd-nspawn >/dev/null || booted_root_fail "systemd-nspawn is missing: install systemd-container"
  make_booted_root_cgroups
  (
    for cgroup in "${booted_root_cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
    exec systemd-nspawn --quiet --boot --private-network --register=no --keep-unit \
      --machine="$booted_root_name" --console=read-only --directory="$root"
  ) </dev/null >"$log" 2>&1 &
  booted_root_pid=$!

  # nspawn's child becomes the container's init.
  local deadline=$((SECONDS + 60)) child state
  while [[ -z $booted_root_leader ]]; do
    ((SECONDS < deadline)) && booted_root_running || booted_root_fail "the container did not start, see $log"
    child=$(cat "/proc/$booted_root_pid/task/$booted_root_pid/children" 2>/dev/null || true)
    child=${child%% *}
    [[ -n $child && $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]] && booted_root_leader=$child
    sleep 0.1
  done
  # Until the manager listens, systemctl fails at once.
  until state=$(in_booted_root timeout 60 systemctl is-system-running --wait 2>/dev/null) || [[ $state == degraded ]]; do
    ((SECONDS < deadline)) && booted_root_running || booted_root_fail "the container did not finish booting, see $log"
    sleep 0.2
  done
  [[ $state == running ]] ||
    booted_root_fail "the container booted $state: $(in_booted_root systemctl --failed --no-legend --plain)"
}

booted_root_running() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$booted_root_pid/stat" && [[ $state != Z ]]
}

in_booted_root() {
  nsenter --target "$booted_root_leader" --mount --uts --ipc --net --pid --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

in_booted_network() {
  nsenter --target "$booted_root_leader" --net -- "$@"
}

stop_booted_root() {
  if [[ -n $booted_root_pid ]]; then
    # On SIGTERM nspawn has the container's systemd shut it down in order;
    # killing the container's init ends every process in it.
    kill -TERM "$booted_root_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 30))
    while booted_root_running && ((SECONDS < deadline)); do sleep 0.2; done
    if booted_root_running; then
      echo "booted-root: the container did not shut down in 30 s; killing it" >&2
      [[ -z $booted_root_leader ]] || kill -KILL "$booted_root_leader" 2>/dev/null || true
      kill -KILL "$booted_root_pid" 2>/dev/null || true
    fi
    wait "$booted_root_pid" 2>/dev/null || true
    booted_root_pid=''
  fi
  local cgroup
  for cgroup in "${booted_root_cgroups[@]}"; do
    # The container's last processes may take a moment to be reaped.
    for _ in {1..50}; do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null && break
      sleep 0.1
    done
    [[ ! -d $cgroup ]] || echo "booted-root: cannot remove $cgroup: processes are left in it" >&2
  done
  booted_root_cgroups=()
  # nspawn leaves the directory it shares mounts through behind.
  rm -rf "/run/systemd/nspawn/propagate/$booted_root_name"
}
