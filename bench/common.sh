# shellcheck shell=bash
# Helpers shared by the benchmarks under bench/; sourced, not run.
#
# The benchmarks run in a private network namespace with only loopback up, so
# the load never leaves the machine and the ports are the benchmark's own. The
# servers run on CPU 0 and the load generator on CPU 1.
#
# The server is measured against two peers, nginx and h2o, each serving the
# index body as a static file with its access log on, and against a floor,
# vorl_bench_floor (bench/floor/floor.c): the least an epoll responder does
# for the same requests, with the server's two log lines per request.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo
readonly server_port=8080 # fixed in vorl_server
readonly nginx_port=8081 h2o_port=8082 floor_port=8083 baseline_port=8084
# The servers the server is compared with, and all of them in the order the
# tables list them. Debian 13 no longer packages h2o: there the server is
# measured against nginx and the floor. BENCH_BASELINE names another build of
# the server, measured too as "baseline", for before-and-after figures from
# one run.
peers=(nginx)
command -v h2o >/dev/null && peers+=(h2o)
peers+=(floor)
[[ -n ${BENCH_BASELINE:-} ]] && peers+=(baseline)
# shellcheck disable=SC2034 # for the scripts that source this file
readonly peers servers=(vorl_server "${peers[@]}")
declare -rA ports=([vorl_server]=$server_port [nginx]=$nginx_port [h2o]=$h2o_port [floor]=$floor_port
  [baseline]=$baseline_port)
# Set by `start`: each running server's pid and log.
declare -A pids logs
# nginx's table of connections, by default as large as the open-files limit.
# Once fewer than a sixteenth of its entries are free, nginx closes idle
# keep-alive connections to make room: a benchmark holding connections near
# the limit sets a larger table.
nginx_connections=""
# shellcheck disable=SC2034 # load_cpu serves the scripts that source this file
readonly server_cpu=0 load_cpu=1

# "a, b and c", for the scripts' reports.
joined() {
  local text=$1
  shift
  while (($# > 0)); do
    if (($# == 1)); then text+=" and $1"; else text+=", $1"; fi
    shift
  done
  echo "$text"
}

# The peers measured ("nginx, h2o and the floor"), and those that write an
# access log ("nginx and h2o").
peer_names() {
  local names=("${peers[@]/#floor/the floor}")
  joined "${names[@]/#baseline/the baseline}"
}
access_logging_peer_names() {
  local name names=()
  for name in "${peers[@]}"; do [[ $name == floor || $name == baseline ]] || names+=("$name"); done
  joined "${names[@]}"
}

# A table row's printf format: FIRST, then a right-aligned column of WIDTH
# for each further argument (the servers or peers the table lists).
row_format() {
  local format=$1 width=$2 column
  shift 2
  for column in "$@"; do format+=" %${width}s"; done
  echo "$format\n"
}

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

in_private_network() {
  [[ -n ${VORL_BENCH_NETNS:-} ]]
}

# Installs the peers, wrk and the build's packages when missing, and returns
# the server binary to measure: the argument, or this checkout's build, built
# when missing. Runs before entering the namespace, which has no route to a
# mirror.
prepare() {
  [[ $(id -u) -eq 0 ]] || die "needs root for its network namespace and its packages; run it with sudo"
  bash "$repo/scripts/install-deps.sh" bench >&2
  local server=${1:-}
  if [[ -z $server ]]; then
    server=$repo/build/bin/vorl_server
    [[ -x $server ]] || make -C "$repo" --no-print-directory build >&2
  fi
  [[ -x $server ]] || die "no server program at $server"
  if [[ -n ${BENCH_BASELINE:-} ]]; then
    [[ -x $BENCH_BASELINE ]] || die "no baseline server program at $BENCH_BASELINE"
    BENCH_BASELINE=$(realpath "$BENCH_BASELINE")
    export BENCH_BASELINE
  fi
  realpath "$server"
}

# Builds the benchmark programs named (left out of the default build) and
# prints the directory they are in.
build_bench_programs() {
  cmake -S "$repo" --preset default >/dev/null
  cmake --build "$repo/build" --target "$@" >&2
  echo "$repo/build/bin"
}

# Runs the calling script again, with the given arguments, in a new network
# namespace (see in_private_network).
enter_private_network() {
  VORL_BENCH_NETNS=1 exec unshare --net -- "$0" "$@"
}

# Inside the namespace: brings loopback up, widens the ephemeral port range
# for the many short connections (less the servers' ports), raises the limit
# on open files, and makes the work directory that `cleanup` removes.
set_up_namespace() {
  ip link set lo up
  echo "1024 65535" >/proc/sys/net/ipv4/ip_local_port_range
  echo "$server_port,$nginx_port,$h2o_port,$floor_port,$baseline_port" >/proc/sys/net/ipv4/ip_local_reserved_ports
  # Each idle connection holds a descriptor in the server and one in the load
  # client. Without the right to raise the hard limit, the hard limit serves.
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  work=$(mktemp -d -t vorl-bench.XXXXXX)
  # nginx's worker drops root and must still reach the body.
  chmod 755 "$work"
  started_pids=()
  trap cleanup EXIT
}

cleanup() {
  local status=$? pid
  for pid in "${started_pids[@]}"; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  if ((status == 0)); then
    rm -rf "$work"
  else
    echo "$(basename "$0"): the servers' logs are kept in $work" >&2
  fi
  exit "$status"
}

# Writes the body every server must answer for /api/index to
# $work/www/api/index, as the server program given serves it: the peers serve
# that file.
write_index_body() {
  local program=$1 pid
  index_body=$work/www/api/index
  mkdir -p "$work/www/api"
  taskset -c "$server_cpu" "$program" >/dev/null 2>"$work/index-fetch.log" &
  pid=$!
  started_pids+=("$pid")
  wait_for_port "$server_port" "$pid"
  curl -sSf --max-time 5 -o "$index_body" "http://127.0.0.1:$server_port/api/index" ||
    die "could not fetch /api/index from $program"
  stop "$pid"
  chmod -R a+rX "$work/www"
  [[ $(head -c 1 "$index_body") == "[" && $(tail -c 2 "$index_body") == "]" ]] ||
    die "the server's /api/index is not a JSON array and a line feed; see $index_body"
}

wait_for_port() {
  local port=$1 pid=$2 tries
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$pid" 2>/dev/null || die "the server on port $port exited at start; see $work"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return
    sleep 0.1
  done
  die "nothing listens on port $port after 5 s"
}

# Starts one of $servers on CPU 0 (or on the CPUs the second argument lists,
# as taskset takes them), the server under test being the program $server and
# the floor $floor, with its log emptied, and records its log and its pid
# (nginx's master's) in `logs` and `pids`.
start() {
  local name=$1 log=$work/$1.log cpus=${2:-$server_cpu}
  : >"$log"
  case $name in
    vorl_server)
      taskset -c "$cpus" "$server" >/dev/null 2>>"$log" &
      ;;
    floor)
      # shellcheck disable=SC2154 # set by the scripts that run the floor
      taskset -c "$cpus" "$floor" "$floor_port" "$index_body" >/dev/null 2>>"$log" &
      ;;
    baseline)
      # The server's port is fixed: the baseline gets its listening socket
      # the way a service manager passes one, and is started (in place of
      # the helper, same pid) by wait_for_port's first connection.
      taskset -c "$cpus" systemd-socket-activate -l "127.0.0.1:$baseline_port" "$BENCH_BASELINE" \
        >/dev/null 2>>"$log" &
      ;;
    nginx)
      # One worker, the access log on, connections kept alive without a
      # request limit.
      cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events {
  worker_connections ${nginx_connections:-$(ulimit -n)};
}
http {
  access_log $log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
      taskset -c "$cpus" nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
      ;;
    h2o)
      # One thread, the access log on, idle connections kept as long as the
      # others keep them; it stays root to write its pid file and logs here.
      cat >"$work/h2o.conf" <<EOF
user: root
num-threads: 1
max-connections: $(ulimit -n)
http1-request-timeout: 3600
pid-file: $work/h2o.pid
error-log: $work/h2o-error.log
access-log: $log
file.mime.setdefaulttype: application/json
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
EOF
      taskset -c "$cpus" h2o -c "$work/h2o.conf" >/dev/null 2>>"$work/h2o-error.log" &
      ;;
    *) die "no server named $name" ;;
  esac
  # shellcheck disable=SC2034 # pids serves the scripts that source this file
  pids[$name]=$!
  logs[$name]=$log
  started_pids+=("$!")
  wait_for_port "${ports[$name]}" "$!"
  if [[ $name == baseline ]]; then
    # Its socket listened before it ran: wait for its start-up lines, which a
    # benchmark drops when it empties the log.
    local tries
    for ((tries = 0; tries < 50; tries++)); do
      grep -q ' Listening on ' "$log" && return
      sleep 0.1
    done
    die "the baseline server did not start"
  fi
}

stop() {
  local pid=$1 kept=() other
  kill "$pid"
  wait "$pid" 2>/dev/null || true # a server ends by the signal
  for other in "${started_pids[@]}"; do
    [[ $other == "$pid" ]] || kept+=("$other")
  done
  started_pids=("${kept[@]}")
}

# Resident memory in KiB of a process and its children: nginx's master and
# worker together, h2o and its crash-report helper, or the one server process.
resident_kib() {
  # Processes may end while they are read.
  { cat /proc/[0-9]*/status 2>/dev/null || true; } | awk -v root="$1" '
    $1 == "Pid:" { pid = $2 }
    $1 == "PPid:" { ppid = $2 }
    $1 == "VmRSS:" && (pid == root || ppid == root) { total += $2 }
    END { print total + 0 }'
}

# CPU time, in clock ticks, that a process and its children have used: nginx's
# master and worker together, h2o and its helper, or the one server process.
cpu_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    ($1 == root || $4 == root) { total += $14 + $15 }
    END { print total + 0 }'
}

# The request lines of the server's log (or the floor's), after it has written every line for
# the requests answered so far: prints "ARRIVALS COMPLETIONS OTHERS", where
# OTHERS counts lines of neither form (start-up lines included).
count_server_log_lines() {
  local log=$1 previous="" counts tries
  local stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[.+\] '
  local arrival="${stamp}GET /api/index [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"
  local completion="${stamp}Completed in [0-9hm.]+(ns|µs|ms|s)$"
  # A request still being answered when the load stopped logs its completion
  # a moment later; wait until the counts agree and hold still.
  for ((tries = 0; tries < 30; tries++)); do
    local arrivals completions lines
    arrivals=$(LC_ALL=C grep -cE "$arrival" "$log" || true)
    completions=$(LC_ALL=C grep -cE "$completion" "$log" || true)
    lines=$(wc -l <"$log")
    counts="$arrivals $completions $((lines - arrivals - completions))"
    [[ $arrivals == "$completions" && $counts == "$previous" ]] && break
    previous=$counts
    sleep 0.1
  done
  echo "$counts"
}

# The requests a server has logged since its log was emptied, once it has
# written the lines of every request answered so far. Fails when the server's
# (or the floor's) log holds other lines, or an arrival without its
# completion.
logged_requests() {
  local name=$1 log=${logs[$1]}
  if [[ $name == nginx || $name == h2o ]]; then
    count_access_log_lines "$log"
    return
  fi
  local arrivals completions others
  read -r arrivals completions others < <(count_server_log_lines "$log")
  ((others == 0)) || die "$others lines of $log are neither an arrival nor a completion"
  ((arrivals == completions)) || die "$log has $arrivals arrival and $completions completion lines"
  echo "$completions"
}

# Lines of an access log (nginx's, h2o's) once it stops growing.
count_access_log_lines() {
  local log=$1 previous="" lines tries
  for ((tries = 0; tries < 30; tries++)); do
    lines=$(wc -l <"$log")
    [[ $lines == "$previous" ]] && break
    previous=$lines
    sleep 0.1
  done
  echo "$lines"
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# "1.07x": the first figure divided by the second.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2fx", a / b }'
}

# Microseconds as milliseconds with the given number of decimals.
milliseconds() {
  awk -v us="$1" -v decimals="$2" 'BEGIN { printf "%.*f", decimals, us / 1000 }'
}

# How busy the CPUs were over one second, in percent: other work running
# beside a benchmark skews its figures.
cpu_busy_percent() {
  local before after
  before=$(head -n 1 /proc/stat)
  sleep 1
  after=$(head -n 1 /proc/stat)
  # Fields after "cpu": user nice system idle iowait irq softirq steal.
  awk -v before="$before" -v after="$after" 'BEGIN {
    split(before, b); split(after, a)
    for (i = 2; i <= 9; i++) total += a[i] - b[i]
    idle = a[5] + a[6] - b[5] - b[6]
    printf "%d", (total > 0) ? 100 * (total - idle) / total : 0
  }'
}
