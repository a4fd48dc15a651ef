#!/usr/bin/env bash
# Runs two vorl_server instances behind nginx as a load balancer.
#
#   deploy/scale-out.sh up [SERVER_BINARY]   start both instances and nginx
#   deploy/scale-out.sh down                 stop everything and remove the namespaces
#
# Each instance runs in its own network namespace, joined to this host by a
# veth pair; nginx on this host listens on port 8080 and spreads requests over
# both, retrying an idempotent request on the other instance when one fails.
# The server keeps no state, so any number of instances serve the same
# catalogue. Needs root, iproute2 and nginx. Logs and nginx's files go to
# $VORL_DEPLOY_DIR (default /run/vorlmark-deploy).
set -euo pipefail

state_dir=${VORL_DEPLOY_DIR:-/run/vorlmark-deploy}
instances=(a b)
# Documentation-range addresses (RFC 5737): they never leave this host.
declare -A host_address=([a]=192.0.2.1 [b]=192.0.2.5)
declare -A instance_address=([a]=192.0.2.2 [b]=192.0.2.6)

up() {
  local server=${1:-$(command -v vorl_server || echo build/bin/vorl_server)}
  server=$(realpath "$server")
  mkdir -p "$state_dir"
  local upstreams=""
  for name in "${instances[@]}"; do
    local ns=vorl-$name
    ip netns add "$ns"
    ip link add "vorl-$name-host" type veth peer name eth0 netns "$ns"
    ip address add "${host_address[$name]}/30" dev "vorl-$name-host"
    ip link set "vorl-$name-host" up
    ip -n "$ns" address add "${instance_address[$name]}/30" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    ip netns exec "$ns" "$server" 2>"$state_dir/$name.log" &
    echo $! >"$state_dir/$name.pid"
    upstreams+="    server ${instance_address[$name]}:8080 max_fails=1 fail_timeout=10s;"$'\n'
  done

  cat >"$state_dir/nginx.conf" <<CONF
worker_processes 1;
pid $state_dir/nginx.pid;
error_log $state_dir/nginx-error.log;
events {}
http {
  access_log $state_dir/nginx-access.log;
  upstream vorlmark {
$upstreams    keepalive 16;
  }
  server {
    listen 8080;
    location / {
      proxy_pass http://vorlmark;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      # A request that fails on one instance before any answer is tried on
      # the other (nginx retries only idempotent methods).
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
    }
  }
}
CONF
  nginx -c "$state_dir/nginx.conf" -p "$state_dir"
  for name in "${instances[@]}"; do
    wait_for_port "${instance_address[$name]}" 8080
  done
  wait_for_port 127.0.0.1 8080
}

down() {
  [[ -f "$state_dir/nginx.pid" ]] && kill "$(cat "$state_dir/nginx.pid")" 2>/dev/null || true
  for name in "${instances[@]}"; do
    [[ -f "$state_dir/$name.pid" ]] && kill "$(cat "$state_dir/$name.pid")" 2>/dev/null || true
    ip netns delete "vorl-$name" 2>/dev/null || true
    rm -f "$state_dir/$name.pid"
  done
}

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "scale-out: nothing answers on $1:$2" >&2
  return 1
}

case ${1:-} in
  up) shift; up "$@" ;;
  down) down ;;
  *) echo "usage: $0 up [SERVER_BINARY] | down" >&2; exit 2 ;;
esac
