#!/usr/bin/env bash
# Benchmarks the delivery path against a reverse proxy doing the same network work: tidewell
# answering POST /tidewell/v1/notification (one SMS gateway exchange per request) against
# nginx proxy_pass of the same request to the same gateway, upstream keep-alive on.
#
#   1. throughput (wrk), tidewell and nginx each pinned to the same 2 cores, gateway and
#      load on cores of their own; then again with the servers and load on all cores;
#   2. a burst of BURST concurrent POSTs (h2load --h1, one request per connection) to a
#      gateway that answers after 1 s: wall time and peak RSS of tidewell and of nginx
#      (master and workers added up), fresh processes for every round.
#
# Usage: bench/http/proxy.sh [build-dir] (default build/release)
#        DURATION=5s CONNS=128 WRK_THREADS=4 ROUNDS=2 BURST=8000 BURST_WORKERS=4
#        SERVER_CPUS=0,1 GATEWAY_CPUS=2-5 LOAD_CPUS=6-9 (the pinned layout; defaults as shown on
#        >= 10 cores); ALL_CORES=0 skips the unpinned throughput runs, BURST_ROUNDS=0 the burst;
#        BURST_SERVER_CPUS and BURST_LOAD_CPUS pin the burst's servers and h2load (unpinned
#        when unset). PERF_DIR=dir: also records `perf record -g` of the 2-core tidewell
#        during its last round (dir/post.data).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
duration=${DURATION:-5s}
conns=${CONNS:-128}
wrk_threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-2}
burst=${BURST:-8000}
burst_workers=${BURST_WORKERS:-4}
source "$root/bench/http/delivery_common.sh"

need_tools wrk h2load nginx curl python3 taskset
for bin in "$build/src/cmd/tidewell/tidewell" "$build/bench/sms/sms_bench_gateway"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done

cores=$(nproc)
all_cpus=0-$((cores - 1))
if [ "$cores" -ge 10 ]; then
  server_cpus=0,1 gateway_cpus=2-5 load_cpus=6-9
else
  server_cpus= gateway_cpus=$all_cpus load_cpus=$all_cpus
fi
server_cpus=${SERVER_CPUS:-$server_cpus}
gateway_cpus=${GATEWAY_CPUS:-$gateway_cpus}
load_cpus=${LOAD_CPUS:-$load_cpus}
all_cores=${ALL_CORES:-1}
burst_rounds=${BURST_ROUNDS:-$rounds}
# The burst runs unpinned unless these are set (servers, h2load).
burst_server_cpus=${BURST_SERVER_CPUS:-}
burst_load_cpus=${BURST_LOAD_CPUS:-}
burst_prefix=()
[ -n "$burst_server_cpus" ] && burst_prefix=(taskset -c "$burst_server_cpus")

# The proxy's http block: POST /tidewell/v1/notification passed on to the gateway URL.
proxy_block() {
  cat <<NGINX
upstream gateway { server 127.0.0.1:$1; keepalive 128; }
server {
  listen 127.0.0.1:$2 backlog=4096;
  location / {
    proxy_pass http://gateway/api/v2/sendsms;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
  }
}
NGINX
}

# --- the gateway: nginx answering every POST with a success reply, on cores of its own ---
gw_port=$(free_port)
start_nginx gateway "$gw_port" 4 "server {
    listen 127.0.0.1:$gw_port backlog=4096;
    location / { default_type application/json; return 200 '{\"a\":\"SUCCESSFUL\",\"id\":\"x\"}'; }
  }" taskset -c "$gateway_cpus"
gw_url=http://127.0.0.1:$gw_port/api/v2/sendsms

echo "cores: $cores; pinned layout: servers ${server_cpus:-(none, under 10 cores)}, gateway $gateway_cpus, load $load_cpus"
echo "wrk threads: $wrk_threads, connections: $conns, duration: $duration, rounds: $rounds"

if [ -n "$server_cpus" ]; then
  start_tidewell tidewell2 "$gw_url" taskset -c "$server_cpus"
  tw2_url=http://127.0.0.1:$tw_port/tidewell/v1/notification
  px2_port=$(free_port)
  start_nginx proxy2 "$px2_port" 2 "$(proxy_block "$gw_port" "$px2_port")" taskset -c "$server_cpus"
  px2_url=http://127.0.0.1:$px2_port/tidewell/v1/notification
  check_post "$tw2_url" "$tw_body"
  check_post "$px2_url" "$tw_body"
  for round in $(seq "$rounds"); do
    before=$(cpu_ticks "$nginx_pid")
    wrk_run "$px2_url" "$tw_body" taskset -c "$load_cpus"
    px_rps=$rps px_bad=$bad px_cpu=$(cpu_per_request $(($(cpu_ticks "$nginx_pid") - before)) "$requests")
    perf_start post.data "$round"
    before=$(cpu_ticks "$tw_pid")
    wrk_run "$tw2_url" "$tw_body" taskset -c "$load_cpus"
    tw_cpu=$(cpu_per_request $(($(cpu_ticks "$tw_pid") - before)) "$requests")
    perf_stop
    echo "2 cores, round $round: tidewell $rps req/s (non-2xx $bad, $tw_cpu us CPU/req), nginx proxy_pass $px_rps req/s (non-2xx $px_bad, $px_cpu us CPU/req), ratio $(ratio "$rps" "$px_rps") (goal >= 0.8)"
  done
fi

if [ "$all_cores" != 0 ]; then
start_tidewell tidewell "$gw_url"
tw_url=http://127.0.0.1:$tw_port/tidewell/v1/notification
px_port=$(free_port)
start_nginx proxy "$px_port" "$cores" "$(proxy_block "$gw_port" "$px_port")"
px_url=http://127.0.0.1:$px_port/tidewell/v1/notification
check_post "$tw_url" "$tw_body"
check_post "$px_url" "$tw_body"
for round in $(seq "$rounds"); do
  wrk_run "$px_url" "$tw_body"
  px_rps=$rps px_bad=$bad
  wrk_run "$tw_url" "$tw_body"
  echo "all $cores cores, round $round: tidewell $rps req/s (non-2xx $bad), nginx proxy_pass ($cores workers) $px_rps req/s (non-2xx $px_bad), ratio $(ratio "$rps" "$px_rps") (goal >= 0.5)"
done
fi

# --- the burst against a gateway that answers after one second ---
start_bench_gateway slow-gateway --delay-ms 1000 --threads 4 -- taskset -c "$gateway_cpus"
slow_url=http://127.0.0.1:$gw_port/api/v2/sendsms
printf '%s' "$tw_body" >"$tmp/body.json"

# burst_run URL PID: h2load's wall time (s) and success count, the server's peak RSS, and
# the listen queue overflows during the burst (system-wide, so other load adds to them).
burst_run() {
  local overflows_before
  overflows_before=$(listen_overflows)
  ${burst_load_cpus:+taskset -c "$burst_load_cpus"} h2load --h1 -c "$burst" -n "$burst" -t 4 -d "$tmp/body.json" \
    -H 'Content-Type: application/json' "$1" >"$tmp/h2load.txt" 2>&1 || true
  read -r wall ok < <(awk '/^finished in/ {w = $3; sub(/s,?$/, "", w); if ($3 ~ /ms/) {sub(/ms,?$/, "", w); w /= 1000}}
       /^requests:/ {for (i = 1; i <= NF; ++i) if ($(i + 1) ~ /^succeeded/) s = $i}
       END {printf "%s %s\n", w, s}' "$tmp/h2load.txt")
  rss=$(peak_rss_kib "$2")
  overflows=$(($(listen_overflows) - overflows_before))
}

echo "burst: $burst concurrent POSTs, one per connection, gateway answers after 1 s; nginx with $burst_workers workers"
for round in $(seq "$burst_rounds"); do
  px_port=$(free_port)
  start_nginx "burst-proxy-$round" "$px_port" "$burst_workers" "$(proxy_block "$gw_port" "$px_port")" "${burst_prefix[@]}"
  burst_run "http://127.0.0.1:$px_port/tidewell/v1/notification" "$nginx_pid"
  px_wall=$wall px_ok=$ok px_rss=$rss px_overflows=$overflows
  stop_pid "$nginx_pid"
  start_tidewell "burst-tidewell-$round" "$slow_url" "${burst_prefix[@]}"
  burst_run "http://127.0.0.1:$tw_port/tidewell/v1/notification" "$tw_pid"
  stop_pid "$tw_pid"
  echo "burst, round $round: tidewell ${wall} s wall, ${ok:-0} succeeded, peak RSS $((rss / 1024)) MB, $overflows listen overflows;" \
    "nginx ${px_wall} s, ${px_ok:-0} succeeded, $((px_rss / 1024)) MB, $px_overflows listen overflows;" \
    "wall ratio $(ratio "$wall" "$px_wall") (goal <= 1.1), RSS ratio $(ratio "$rss" "$px_rss") (goal <= 1.0)"
done
