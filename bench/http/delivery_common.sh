# Shared pieces of the delivery benchmarks notification.sh and proxy.sh (sourced, not run):
# process bookkeeping and clean-up, free ports, the gateway stand-in, nginx and tidewell
# started in a temporary directory, wrk and peak memory read-outs. Expects $build and $root.

tmp=$(mktemp -d)
pids=()
gateway_fds=()
cleanup() {
  for fd in "${gateway_fds[@]}"; do eval "exec $fd>&-" 2>/dev/null || true; done  # gateways end
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # Bounded wait: whatever has not ended after 5 s is killed.
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Stops one process we started (SIGTERM, SIGKILL after 5 s).
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_bench_gateway NAME [sms_bench_gateway args...] [-- command prefix, e.g. taskset -c 2-5]
# The stand-in prints "port <n>" once listening and ends when its standard input closes.
# Sets gw_port and gw_pid.
start_bench_gateway() {
  local name=$1; shift
  local args=() prefix=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ "${1:-}" = -- ] && { shift; prefix=("$@"); }
  mkfifo "$tmp/$name.in"
  "${prefix[@]}" "$build/bench/sms/sms_bench_gateway" "${args[@]}" <"$tmp/$name.in" \
    >"$tmp/$name.out" 2>&1 &
  gw_pid=$!
  pids+=("$gw_pid")
  local fd
  exec {fd}>"$tmp/$name.in"
  gateway_fds+=("$fd")
  gw_port=$(port_line "$tmp/$name.out")
}

# port_line FILE: the N of the line "port N" a stand-in prints once it listens (waits 10 s).
port_line() {
  local port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^port //p' "$1")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "gateway did not start:" >&2; cat "$1" >&2; exit 1; }
  echo "$port"
}

# start_nginx NAME PORT WORKERS HTTP_BLOCK [command prefix...]: nginx in the foreground with
# its own prefix directory; HTTP_BLOCK is the inside of the http {} block; ng_worker_connections
# (20,000) is each worker's connection limit. Sets nginx_pid.
start_nginx() {
  local name=$1 port=$2 workers=$3 http_block=$4; shift 4
  local dir="$tmp/$name"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log error;
user root;
worker_rlimit_nofile $(ulimit -n);
events { worker_connections ${ng_worker_connections:-20000}; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  $http_block
}
CONF
  "$@" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx $name did not start:" >&2
  cat "$dir/logs/error.log" "$dir/logs/stdout" >&2
  exit 1
}

# start_tidewell NAME GATEWAY_URL [command prefix...]: the real binary in a working directory
# whose configuration turns SMS on towards the gateway; the array tw_flags, when set, holds
# more command-line flags. Sets tw_port and tw_pid.
tw_template='{"sender":"TIDEWL","sms":[{"message":"{{.message}}","to":["{{.to}}"]}]}'
tw_flags=()
start_tidewell() {
  local name=$1 gateway_url=$2; shift 2
  local dir="$tmp/$name"
  mkdir -p "$dir/config"
  cat >"$dir/config/application-default.yml" <<YML
kafka:
  enable: false
smsapi:
  url: $gateway_url
  authKey: bench
  enable: true
  requestTemplate: '$tw_template'
emailsmtp:
  enable: false
tracknotifications: false
YML
  tw_port=$(free_port)
  # Variables beat the file: keep the caller's environment out of the measurement. One log
  # line per request goes to standard error: into a file, not the terminal.
  (cd "$dir" && unset KAFKA_ENABLED KAFKA_BOOTSTRAP_SERVERS SMS_URL SMS_AUTH_KEY ENABLE_SMS \
      SMS_REQUEST_TEMPLATE ENABLE_EMAIL TRACK_NOTIFICATIONS SETTINGS_KAFKA SETTINGS_SMSAPI \
      SETTINGS_EMAILSMTP SETTINGS_ENV HOST PORT TLS_HOST TLS_PORT SETTINGS_AUTH AUTH_API_KEYS \
      AUTH_JWT AUTH_JWT_ISSUER AUTH_JWT_AUDIENCE AUTH_JWT_SCOPE AUTH_RATE_LIMIT AUTH_RATE_BURST \
      AUTH_TRUST_UNIX_SOCKET SETTINGS_KEYCLOAK_PUBKEYPATH &&
    exec "$@" "$build/src/cmd/tidewell/tidewell" --scheme=http --host=127.0.0.1 --port="$tw_port" \
      "${tw_flags[@]}") \
    >"$dir/out" 2>"$dir/err" &
  tw_pid=$!
  pids+=("$tw_pid")
  for _ in $(seq 100); do
    grep -q "Serving Tidewell at http" "$dir/err" 2>/dev/null && return 0
    kill -0 "$tw_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "tidewell did not start:" >&2
  cat "$dir/err" >&2
  exit 1
}

tw_body='{"message":"Your code is 4711","recipient":"tel:+15550100"}'
# What tidewell itself sends to the gateway for that request.
gw_body='{"sender":"TIDEWL","sms":[{"message":"Your code is 4711","to":["+15550100"]}]}'

# check_post URL BODY: one POST must answer 200, else the figures mean nothing.
check_post() {
  local reply
  reply=$(curl -s --max-time 10 -w ' %{http_code}' -H 'Content-Type: application/json' \
    -d "$2" "$1" || true)
  case "$reply" in
    *' 200') ;;
    *) echo "POST $1 answered: $reply" >&2; exit 1 ;;
  esac
}

# wrk_run URL BODY [command prefix...]: one wrk run; sets rps, bad (non-2xx replies) and
# errs (socket errors). wrk runs in the background so that a signal reaches the trap at once.
wrk_run() {
  local url=$1 body=$2; shift 2
  WRK_BODY=$body "$@" wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s \
    -s "$root/bench/http/post_json.lua" "$url" >"$tmp/wrk.txt" &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  wait "$wrk_pid"
  read -r rps bad errs requests < <(awk '/Requests\/sec/ {rps = $2}
       /Non-2xx or 3xx responses/ {bad = $NF}
       /Socket errors/ {gsub(",", ""); err = $4 + $6 + $8 + $10}
       / requests in / {n = $1}
       END {printf "%s %d %d %d\n", rps, bad, err, n}' "$tmp/wrk.txt")
}

# family_sum PID FILE AWK: what the awk program prints for /proc/P/FILE, over the process
# and its direct children (nginx's workers), added up.
family_sum() {
  local total=0 p v
  for p in "$1" $(pgrep -P "$1" 2>/dev/null); do
    v=$(awk "$3" "/proc/$p/$2" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# cpu_ticks PID: user and system time (clock ticks) of a process and its children.
cpu_ticks() { family_sum "$1" stat '{print $14 + $15}'; }

# cpu_per_request TICKS REQUESTS: microseconds of CPU per request.
cpu_per_request() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Peak resident memory (VmHWM, KiB) of a process and its direct children, added up.
peak_rss_kib() { family_sum "$1" status '/^VmHWM:/ {print $2}'; }

# perf_start FILE ROUND: with PERF_DIR set and in the last round, records `perf record -g`
# of tidewell ($tw_pid) into PERF_DIR/FILE until perf_stop.
perf_start() {
  perf_pid=
  if [ -n "${PERF_DIR:-}" ] && [ "$2" = "$rounds" ]; then
    mkdir -p "$PERF_DIR"
    perf record -q -g -p "$tw_pid" -o "$PERF_DIR/$1" 2>/dev/null &
    perf_pid=$!
  fi
}
perf_stop() { [ -z "$perf_pid" ] || { kill -INT "$perf_pid"; wait "$perf_pid" || true; }; }

# The kernel's count of connections dropped because a listen queue was full (system-wide).
listen_overflows() {
  awk '/^TcpExt:/ { if (!seen) { for (i = 1; i <= NF; ++i) name[i] = $i; seen = 1 }
                    else for (i = 1; i <= NF; ++i) if (name[i] == "ListenOverflows") print $i }' \
    /proc/net/netstat
}
