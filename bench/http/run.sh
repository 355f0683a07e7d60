#!/usr/bin/env bash
# Benchmarks the HTTP server against nginx on loopback, same reply, same worker threads:
# wrk (HTTP/1.1 keep-alive) and h2load (HTTP/2 over TLS, 100 streams per connection),
# then the memory that 10,000 idle keep-alive connections cost the server.
# Usage: bench/http/run.sh [build-dir] (default build/release); DURATION=10s CONNS=100
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
server_bin=$build/bench/http/http_bench_server
duration=${DURATION:-10s}
conns=${CONNS:-100}
h2_requests=${H2_REQUESTS:-300000}
idle_conns=${IDLE_CONNS:-10000}

tools="wrk h2load nginx openssl python3"
# shellcheck source=bench/http/common.sh
source "$root/bench/http/common.sh"

# --- our server ---
tw_http=$(free_port); tw_https=$(free_port)
"$server_bin" --port="$tw_http" --tls-port="$tw_https" \
  --tls-certificate="$tmp/cert.pem" --tls-key="$tmp/key.pem" >"$tmp/tw.out" 2>"$tmp/tw.err" &
tw_pid=$!; pids+=("$tw_pid")
for _ in $(seq 100); do grep -q "Serving Tidewell at https" "$tmp/tw.err" 2>/dev/null && break; sleep 0.1; done
threads=$(sed -n 's/^threads=//p' "$tmp/tw.out")
[ -n "$threads" ] || { cat "$tmp/tw.err" >&2; exit 1; }

# --- nginx with the same number of workers and the same reply ---
ng_http=$(free_port); ng_https=$(free_port)
body='{"message":"hello","status":"ok"}'
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $threads;
error_log $tmp/nginx/logs/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 1000000;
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
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx.err" &
pids+=("$!")
for _ in $(seq 50); do curl -s "http://127.0.0.1:$ng_http/" >/dev/null && break; sleep 0.1; done

wrk_rps() { wrk -t "$threads" -c "$conns" -d "$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
h2_rps() {
  h2load -n "$h2_requests" -c "$threads" -m 100 -t "$threads" "$1" |
    awk '/^finished in/ {gsub(",", ""); print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "worker threads: $threads, connections: $conns, duration: $duration"
tw1=$(wrk_rps "http://127.0.0.1:$tw_http/"); ng1=$(wrk_rps "http://127.0.0.1:$ng_http/")
echo "HTTP/1.1 (wrk):   tidewell $tw1 req/s, nginx $ng1 req/s, ratio $(ratio "$tw1" "$ng1") (goal >= 0.8)"
tw2=$(h2_rps "https://127.0.0.1:$tw_https/"); ng2=$(h2_rps "https://127.0.0.1:$ng_https/")
echo "HTTP/2 (h2load):  tidewell $tw2 req/s, nginx $ng2 req/s, ratio $(ratio "$tw2" "$ng2") (goal >= 0.8)"

# --- idle keep-alive connections ---
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
before=$(rss "$tw_pid")
python3 "$root/bench/http/idle_connections.py" 127.0.0.1 "$tw_http" "$idle_conns" "$tmp/idle.ready" &
idle_pid=$!; pids+=("$idle_pid")
for _ in $(seq 600); do [ -f "$tmp/idle.ready" ] && break; sleep 0.1; done
after=$(rss "$tw_pid")
held=$(cat "$tmp/idle.ready" 2>/dev/null || echo 0)
echo "idle connections: $held held, RSS $((before / 1024)) MB -> $((after / 1024)) MB," \
  "cost $(((after - before) / 1024)) MB (goal < 100 MB)"
