#!/usr/bin/env bash
# Memory of TLS connections per state: RSS of our server and of nginx before, while
# holding HANDSHAKES (5,000) connections in one state, and after they have closed, with
# the memory per connection and our figure over nginx's. States (MODES, all by default):
# hello (a ClientHello, nothing more), half-hello, silent (nothing sent), tls-idle (idle
# after the handshake), h2-idle (idle HTTP/2 after preface and SETTINGS), h2-used (idle
# HTTP/2 after 10 requests at once), slowloris (part of a request header after the
# handshake); see pending_handshakes.py. Both servers run on
# the same cores (taskset), first on 2 cores, then on all of them; nginx gets as many
# workers as our pool has threads. Our server is measured first, then nginx, each state
# on a fresh run of the same server.
# Usage: bench/http/handshakes.sh [build-dir] (default build/release)
#        CORE_SETS="0-3" picks the taskset core lists (default: 2 cores, then all).
#        MODES="tls-idle h2-idle" picks the states.
#        PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2 runs our server with that
#        allocator preloaded, for comparison.
#        BASE_BUILD=dir also measures that build's server, each state right after ours:
#        before and after figures of a change.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
server_bin=$build/bench/http/http_bench_server
count=${HANDSHAKES:-5000}
modes=${MODES:-hello half-hello silent tls-idle h2-idle h2-used slowloris}
preload=${PRELOAD:-}
base_bin=${BASE_BUILD:+$BASE_BUILD/bench/http/http_bench_server}

tools="nginx openssl python3 taskset"
# shellcheck source=bench/http/common.sh
source "$root/bench/http/common.sh"

# Resident kB of the processes given (nginx: master and workers).
rss() { local t=0; for p in "$@"; do t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1024 }'; }

# Holds the pending handshakes against port $1 and prints "before pending after held"
# (kB) of the processes that the function named $2 lists; with $3 = silent the
# connections send nothing.
measure() {
  local port=$1 procs=$2 mode=${3:-hello} before pending after
  rm -f "$tmp/ready" "$tmp/release"
  before=$(rss $($procs))
  python3 "$root/bench/http/pending_handshakes.py" 127.0.0.1 "$port" "$count" \
    "$tmp/ready" "$tmp/release" "$mode" &
  local client=$!
  for _ in $(seq 1200); do [ -f "$tmp/ready" ] && break; sleep 0.1; done
  pending=$(rss $($procs))
  held=$(cat "$tmp/ready" 2>/dev/null || echo 0)
  touch "$tmp/release"
  wait "$client" || true
  sleep 2
  after=$(rss $($procs))
  echo "$before $pending $after $held"
}

# Prints one line and leaves the memory per connection (in bytes) in $each.
report() {
  local name=$1 before=$2 pending=$3 after=$4 held=$5 what=${6:-pending}
  each=0
  [ "$held" -gt 0 ] && each=$(((pending - before) * 1024 / held))
  printf '  %-9s %5s %-10s: RSS %s -> %s (%s kB each) -> %s after close\n' \
    "$name" "$held" "$what" "$(mb "$before")" "$(mb "$pending")" \
    "$(awk -v b="$each" 'BEGIN { printf "%.1f", b / 1024 }')" "$(mb "$after")"
}

# Starts our server (binary $2, default ours) on the cores $1.
start_ours() {
  local cpus=$1 bin=${2:-$server_bin}
  tw_https=$(free_port)
  rm -f "$tmp/tw.out" "$tmp/tw.err"  # the background start truncates them only later
  env ${preload:+LD_PRELOAD=$preload} taskset -c "$cpus" "$bin" --port="$(free_port)" \
    --tls-port="$tw_https" --tls-certificate="$tmp/cert.pem" --tls-key="$tmp/key.pem" \
    --read-timeout-s=300 >"$tmp/tw.out" 2>"$tmp/tw.err" &
  tw_pid=$!; pids+=("$tw_pid")
  for _ in $(seq 100); do grep -q "Serving Tidewell at https" "$tmp/tw.err" 2>/dev/null && break; sleep 0.1; done
  threads=$(sed -n 's/^threads=//p' "$tmp/tw.out")
  [ -n "$threads" ] || { cat "$tmp/tw.err" >&2; exit 1; }
  curl -sk "https://127.0.0.1:$tw_https/" >/dev/null
}

start_nginx() {
  local cpus=$1
  ng_https=$(free_port)
  rm -rf "$tmp/nginx"; mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $threads;
error_log $tmp/nginx/logs/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  client_header_timeout 300s;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$ng_https ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve prime256v1;
    location / { default_type application/json; return 200 '{"message":"hello"}'; }
  }
}
CONF
  taskset -c "$cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
    2>"$tmp/nginx.err" &
  ng_pid=$!; pids+=("$ng_pid")
  for _ in $(seq 50); do curl -sk "https://127.0.0.1:$ng_https/" >/dev/null && break; sleep 0.1; done
}

tw_procs() { echo "$tw_pid"; }
ng_procs() { echo "$ng_pid" $(pgrep -P "$ng_pid"); }

run_on() {
  local cpus=$1 mode ours base
  start_ours "$cpus"; kill "$tw_pid"; wait "$tw_pid" 2>/dev/null || true  # learns $threads
  echo "cores $cpus ($threads threads / nginx workers):"
  for mode in $modes; do
    start_ours "$cpus"
    read -r b p a h < <(measure "$tw_https" tw_procs "$mode")
    report tidewell "$b" "$p" "$a" "$h" "$mode"; ours=$each
    kill "$tw_pid"; wait "$tw_pid" 2>/dev/null || true
    if [ -n "$base_bin" ]; then
      start_ours "$cpus" "$base_bin"
      read -r b p a h < <(measure "$tw_https" tw_procs "$mode")
      report before "$b" "$p" "$a" "$h" "$mode"; base=$each
      kill "$tw_pid"; wait "$tw_pid" 2>/dev/null || true
    fi
    start_nginx "$cpus"
    read -r b p a h < <(measure "$ng_https" ng_procs "$mode")
    report nginx "$b" "$p" "$a" "$h" "$mode"
    kill "$ng_pid"; wait "$ng_pid" 2>/dev/null || true
    awk -v o="$ours" -v n="$each" -v m="$mode" \
      'BEGIN { if (n > 0) printf "  %-9s ours / nginx per connection: %.2f\n", m, o / n }'
    [ -z "$base_bin" ] || awk -v o="$base" -v n="$each" -v m="$mode" \
      'BEGIN { if (n > 0) printf "  %-9s before / nginx per connection: %.2f\n", m, o / n }'
  done
}

last=$(($(nproc) - 1))
for cpus in ${CORE_SETS:-0-1 0-$last}; do run_on "$cpus"; done
