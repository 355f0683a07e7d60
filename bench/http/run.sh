#!/usr/bin/env bash
# Benchmarks the HTTP server against nginx on loopback, same reply, same cores (taskset),
# as many nginx workers as our pool has threads: wrk (HTTP/1.1 keep-alive) and h2load
# (HTTP/2 over TLS, 100 streams per connection), first on 2 cores, then on all; rounds
# alternate between the two servers and the medians are printed. Then the memory that
# IDLE_CONNS (9,000) idle keep-alive connections cost our server and one nginx worker.
# Usage: bench/http/run.sh [build-dir] (default build/release)
#        DURATION=5s CONNS=128 ROUNDS=3 H2_REQUESTS=300000 H2_CONNS=16 LOAD_THREADS=4
#        CORE_SETS="0-1 0-14" (default: 2 cores, then all; empty: idle memory only)
#        LOAD_CPUS=2-5 (cores of wrk and h2load beside a partial core set; default: the
#        cores after it up to the last)
#        BASE_BUILD=dir (another build's server measured in the same rounds, on the same
#        cores: before and after figures of a change)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
server_bin=$build/bench/http/http_bench_server
duration=${DURATION:-5s}
conns=${CONNS:-128}
rounds=${ROUNDS:-3}
h2_requests=${H2_REQUESTS:-300000}
h2_conns=${H2_CONNS:-16}
load_threads=${LOAD_THREADS:-4}
idle_conns=${IDLE_CONNS:-9000}
last=$(($(nproc) - 1))
core_sets=${CORE_SETS-"0-1 0-$last"}
base_bin=${BASE_BUILD:+$BASE_BUILD/bench/http/http_bench_server}

tools="wrk h2load nginx openssl python3 taskset curl"
# shellcheck source=bench/http/common.sh
source "$root/bench/http/common.sh"

body='{"message":"hello","status":"ok"}'

# Starts our server (binary $2, default ours) on the cores $1; sets tw_pid, tw_http,
# tw_https, threads.
start_tidewell() {
  tw_http=$(free_port); tw_https=$(free_port)
  taskset -c "$1" "${2:-$server_bin}" --port="$tw_http" --tls-port="$tw_https" \
    --tls-certificate="$tmp/cert.pem" --tls-key="$tmp/key.pem" >"$tmp/tw.out" 2>"$tmp/tw.err" &
  tw_pid=$!; pids+=("$tw_pid")
  for _ in $(seq 100); do grep -q "Serving Tidewell at https" "$tmp/tw.err" 2>/dev/null && break; sleep 0.1; done
  threads=$(sed -n 's/^threads=//p' "$tmp/tw.out")
  [ -n "$threads" ] || { cat "$tmp/tw.err" >&2; exit 1; }
}

# Starts nginx with $2 workers on the cores $1; sets ng_pid, ng_http, ng_https.
start_nginx() {
  ng_http=$(free_port); ng_https=$(free_port)
  rm -rf "$tmp/nginx"; mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $2;
error_log $tmp/nginx/logs/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  http2_max_requests 1000000;
  server {
    listen 127.0.0.1:$ng_http;
    listen 127.0.0.1:$ng_https ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
  taskset -c "$1" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
    2>"$tmp/nginx.err" &
  ng_pid=$!; pids+=("$ng_pid")
  for _ in $(seq 50); do curl -s "http://127.0.0.1:$ng_http/" >/dev/null && break; sleep 0.1; done
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The load generators run on the cores $load_cpus.
wrk_rps() {
  taskset -c "$load_cpus" wrk -t "$load_threads" -c "$conns" -d "$duration" "$1" |
    awk '/Requests\/sec/ {print $2}'
}
h2_rps() {
  taskset -c "$load_cpus" h2load -n "$h2_requests" -c "$h2_conns" -m 100 -t "$load_threads" "$1" |
    awk '/^finished in/ {gsub(",", ""); print $4}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
fmt() { awk -v v="$1" 'BEGIN { printf "%.0fk", v / 1000 }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (other jobs share this machine)"
echo "wrk -t$load_threads -c$conns -d$duration; h2load -c$h2_conns -m100 -t$load_threads -n$h2_requests;" \
  "$rounds rounds alternating, medians"
for cpus in $core_sets; do
  # On a few cores the load runs beside them, on all cores it shares them.
  if [ "$cpus" = "0-$last" ]; then load_cpus=$cpus
  else load_cpus=${LOAD_CPUS:-"$(( ${cpus#*-} + 1 ))-$last"}; fi
  if [ -n "$base_bin" ]; then
    start_tidewell "$cpus" "$base_bin"; bw_pid=$tw_pid; bw_http=$tw_http; bw_https=$tw_https
  fi
  start_tidewell "$cpus"
  start_nginx "$cpus" "$threads"
  t1=(); n1=(); t2=(); n2=(); b1=(); b2=()
  for _ in $(seq "$rounds"); do
    t1+=("$(wrk_rps "http://127.0.0.1:$tw_http/")"); n1+=("$(wrk_rps "http://127.0.0.1:$ng_http/")")
    [ -z "$base_bin" ] || b1+=("$(wrk_rps "http://127.0.0.1:$bw_http/")")
    t2+=("$(h2_rps "https://127.0.0.1:$tw_https/")"); n2+=("$(h2_rps "https://127.0.0.1:$ng_https/")")
    [ -z "$base_bin" ] || b2+=("$(h2_rps "https://127.0.0.1:$bw_https/")")
  done
  stop "$tw_pid"; stop "$ng_pid"; [ -z "$base_bin" ] || stop "$bw_pid"
  a=$(median "${t1[@]}"); b=$(median "${n1[@]}"); c=$(median "${t2[@]}"); d=$(median "${n2[@]}")
  echo "cores $cpus ($threads threads / nginx workers; load on $load_cpus):"
  echo "  HTTP/1.1 (wrk):         tidewell $(fmt "$a") req/s, nginx $(fmt "$b") req/s, ratio $(ratio "$a" "$b") (goal >= 0.9)"
  echo "  HTTP/2 TLS (h2load):    tidewell $(fmt "$c") req/s, nginx $(fmt "$d") req/s, ratio $(ratio "$c" "$d") (goal >= 0.8)"
  echo "    rounds: h1 tidewell ${t1[*]} / nginx ${n1[*]}; h2 tidewell ${t2[*]} / nginx ${n2[*]}"
  if [ -n "$base_bin" ]; then
    e=$(median "${b1[@]}"); f=$(median "${b2[@]}")
    echo "  before ($BASE_BUILD): HTTP/1.1 $(fmt "$e") req/s, ratio $(ratio "$e" "$b");" \
      "HTTP/2 $(fmt "$f") req/s, ratio $(ratio "$f" "$d")"
    echo "    rounds: h1 ${b1[*]}; h2 ${b2[*]}"
  fi
done

# --- idle keep-alive connections: our server against one nginx worker, both on one core ---
rss() { local t=0; for p in "$@"; do t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
# Holds the idle connections against port $1 and prints "cost-kB held" for the processes $2..
idle_cost() {
  local port=$1; shift
  rm -f "$tmp/idle.ready"
  local before after held
  before=$(rss "$@")
  python3 "$root/bench/http/idle_connections.py" 127.0.0.1 "$port" "$idle_conns" "$tmp/idle.ready" &
  local client=$!
  for _ in $(seq 1200); do [ -f "$tmp/idle.ready" ] && break; sleep 0.1; done
  sleep 1
  after=$(rss "$@")
  held=$(cat "$tmp/idle.ready" 2>/dev/null || echo 0)
  stop "$client"
  echo "$((after - before)) $held"
}
start_tidewell "0-1"
read -r tw_cost tw_held < <(idle_cost "$tw_http" "$tw_pid")
stop "$tw_pid"
if [ -n "$base_bin" ]; then
  start_tidewell "0-1" "$base_bin"
  read -r bw_cost bw_held < <(idle_cost "$tw_http" "$tw_pid")
  stop "$tw_pid"
fi
start_nginx "0" 1
read -r ng_cost ng_held < <(idle_cost "$ng_http" $(pgrep -P "$ng_pid"))
stop "$ng_pid"
per() { awk -v k="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", k * 1024 / n; else print "n/a" }'; }
tw_each=$(per "$tw_cost" "$tw_held"); ng_each=$(per "$ng_cost" "$ng_held")
echo "idle keep-alive connections (after one request each), RSS added:"
echo "  tidewell $tw_held held, $((tw_cost / 1024)) MB, $tw_each B each;" \
  "nginx worker $ng_held held, $((ng_cost / 1024)) MB, $ng_each B each;" \
  "ratio $(awk -v a="$tw_each" -v b="$ng_each" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }') (goal <= 2)"
[ -z "$base_bin" ] || echo "  before ($BASE_BUILD): $bw_held held, $(per "$bw_cost" "$bw_held") B each"
