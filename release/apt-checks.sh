# shellcheck shell=bash
# For the tests that give apt the release's repository; sourced, not run.
#
#   write_repository_nginx_conf DIR TREE PORT
#       an nginx configuration, DIR/nginx.conf, that serves TREE on
#       127.0.0.1:PORT in the foreground, its pid file and error log in DIR
#   apt_updates_cleanly RUN...
#       apt-get update, through RUN (a command that runs its arguments in
#       the root), and from apt 2.9 on (Debian 13) `apt update --audit` too;
#       prints their output, and fails when either fails, warns or notes
#       anything

write_repository_nginx_conf() {
  local dir=$1 tree=$2 port=$3
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {}
http {
  access_log off;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $tree;
  }
}
CONF
}

apt_updates_cleanly() {
  local output
  output=$("$@" apt-get update 2>&1) || { echo "$output"; return 1; }
  if dpkg --compare-versions "$("$@" dpkg-query -W -f '${Version}' apt)" ge 2.9; then
    output+=$'\n'$("$@" apt update --audit 2>&1 | grep -v '^WARNING: apt does not have a stable CLI interface') ||
      { echo "$output"; return 1; }
  fi
  echo "$output"
  ! grep -qE '^(W|E|N|Audit):|NO_PUBKEY|EXPKEYSIG|EXPSIG' <<<"$output"
}
