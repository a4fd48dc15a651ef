# shellcheck shell=bash
# For tests that run podman as the first process of mount, network and
# process namespaces of their own; sourced, not run.
#
#   podman_sandbox_config WORK    has podman read only configuration files in
#                                 WORK, not the host's: its containers, images,
#                                 networks and state stay there; crun runs the
#                                 containers; cgroupfs and a file for events
#                                 keep it away from the host's service manager
#                                 and journal
#   podman_sandbox_mounts DIR...  a tmpfs over each DIR, folders that podman,
#                                 crun and their helpers use whatever they
#                                 are told, so that what goes there stays in
#                                 this mount namespace; and crun's cgroups
#   podman_sandbox_cleanup WORK   removes the cgroups podman leaves and the
#                                 mounts under WORK, then WORK

podman_sandbox_config() {
  local work=$1
  cat >"$work/containers.conf" <<EOF
[engine]
runtime = "crun"
cgroup_manager = "cgroupfs"
events_logger = "file"
tmp_dir = "$work/tmp"
[network]
network_config_dir = "$work/networks"
EOF
  cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
  export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf
  # On a host run by systemd, podman would have it run the health checks from
  # timers of the host's; podman 5 warns on every command where the host
  # mounts cgroup v1.
  export DISABLE_HC_SYSTEMD=true PODMAN_IGNORE_CGROUPSV1_WARNING=1
}

podman_sandbox_mounts() {
  local dir
  mkdir -p "$@"
  for dir; do
    mount -t tmpfs -o size=64m,mode=0755 tmpfs "$dir"
  done
  # crun refuses a hybrid cgroup hierarchy whose v2 part holds controllers;
  # without that part, in this mount namespace only, it uses the v1 ones.
  if [[ $(stat -fc %T /sys/fs/cgroup) == tmpfs ]] && mountpoint -q /sys/fs/cgroup/unified &&
    [[ -n $(cat /sys/fs/cgroup/unified/cgroup.controllers) ]]; then
    umount /sys/fs/cgroup/unified
  fi
}

podman_sandbox_cleanup() {
  local work=$1
  # The cgroups that podman's cgroupfs manager makes for pods, conmon and
  # containers stay behind it; those now empty go (rmdir leaves any in use).
  find /sys/fs/cgroup/libpod_parent /sys/fs/cgroup/*/libpod_parent -depth -type d -exec rmdir {} + 2>/dev/null || true
  awk -v work="$work" 'index($5, work) == 1 { print $5 }' /proc/self/mountinfo | sort -r | xargs -r umount -l || true
  rm -rf "$work"
}
