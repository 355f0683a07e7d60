#!/usr/bin/env bash
# Benchmarks GET /tidewell/v1/notification through the whole REST stack (router, binding,
# Accept negotiation, handler, reply writer) against nginx answering the same JSON body with
# the same Content-Type: both pinned to the same 2 cores, wrk on cores of its own, rounds
# alternating between the two.
#
# Usage: bench/http/api_get.sh [build-dir] (default build/release)
#        DURATION=5s CONNS=128 WRK_THREADS=4 ROUNDS=3 SERVER_CPUS=0,1 LOAD_CPUS=6-9
#        BASE_BUILD=dir: also that build's tidewell, in the same rounds on the same cores.
#        PERF_DIR=dir: also records `perf record -g` of tidewell during its last round
#        (dir/get.data; read it with perf report -i dir/get.data).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
duration=${DURATION:-5s}
conns=${CONNS:-128}
wrk_threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-0,1}
load_cpus=${LOAD_CPUS:-6-9}
source "$root/bench/http/delivery_common.sh"

need_tools wrk nginx curl python3 taskset
[ -n "${PERF_DIR:-}" ] && need_tools perf
for bin in "$build/src/cmd/tidewell/tidewell" "$build/bench/sms/sms_bench_gateway"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done

# The gateway is never called by a GET; SMS is on only so that the set-up is the usual one.
start_bench_gateway gateway --threads 1
start_tidewell tidewell "http://127.0.0.1:$gw_port/api/v2/sendsms" taskset -c "$server_cpus"
tw_url=http://127.0.0.1:$tw_port/tidewell/v1/notification
# BASE_BUILD: the same service from another build, loaded in the same rounds on the same
# cores (the before and after of a change).
base_url=
if [ -n "${BASE_BUILD:-}" ]; then
  base_build=$(cd "$BASE_BUILD" && pwd)
  own_build=$build own_pid=$tw_pid build=$base_build
  start_tidewell base "http://127.0.0.1:$gw_port/api/v2/sendsms" taskset -c "$server_cpus"
  base_pid=$tw_pid base_url=http://127.0.0.1:$tw_port/tidewell/v1/notification
  build=$own_build tw_pid=$own_pid
fi

# nginx answers with exactly the body tidewell sends, under the same Content-Type.
# The trailing "x" keeps the body's final newline through the command substitution.
body=$(curl -sS --max-time 10 "$tw_url"; echo x)
body=${body%x}
type=$(curl -sS --max-time 10 -o /dev/null -w '%{content_type}' "$tw_url")
body_escaped=${body//\'/\\\'}
ng_port=$(free_port)
start_nginx static "$ng_port" 2 "server {
    listen 127.0.0.1:$ng_port backlog=4096;
    location / { default_type '$type'; return 200 '$body_escaped'; }
  }" taskset -c "$server_cpus"
ng_url=http://127.0.0.1:$ng_port/tidewell/v1/notification
ng_body=$(curl -sS --max-time 10 "$ng_url"; echo x)
[ "${ng_body%x}" = "$body" ] || { echo "nginx body differs" >&2; exit 1; }

# get_run URL: one wrk run of plain GETs; sets rps, bad (non-2xx replies) and requests.
get_run() {
  taskset -c "$load_cpus" wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s "$1" \
    >"$tmp/wrk.txt" &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  wait "$wrk_pid"
  read -r rps bad requests < <(awk '/Requests\/sec/ {rps = $2} /Non-2xx or 3xx responses/ {bad = $NF}
       / requests in / {n = $1} END {printf "%s %d %d\n", rps, bad, n}' "$tmp/wrk.txt")
}

echo "servers on cores $server_cpus, wrk on $load_cpus; threads $wrk_threads, connections $conns, duration $duration"
echo "reply: $type, $(printf '%s' "$body" | wc -c) bytes"
for round in $(seq "$rounds"); do
  before=$(cpu_ticks "$nginx_pid")
  get_run "$ng_url"
  ng_rps=$rps ng_bad=$bad ng_cpu=$(cpu_per_request $(($(cpu_ticks "$nginx_pid") - before)) "$requests")
  perf_start get.data "$round"
  before=$(cpu_ticks "$tw_pid")
  get_run "$tw_url"
  tw_cpu=$(cpu_per_request $(($(cpu_ticks "$tw_pid") - before)) "$requests")
  perf_stop
  echo "round $round: tidewell $rps req/s (non-2xx $bad, $tw_cpu us CPU/req), nginx $ng_rps req/s (non-2xx $ng_bad, $ng_cpu us CPU/req), ratio $(ratio "$rps" "$ng_rps") (goal >= 0.9)"
  if [ -n "$base_url" ]; then
    tw_rps=$rps
    before=$(cpu_ticks "$base_pid")
    get_run "$base_url"
    base_cpu=$(cpu_per_request $(($(cpu_ticks "$base_pid") - before)) "$requests")
    echo "round $round: base build $rps req/s (non-2xx $bad, $base_cpu us CPU/req), ratio to nginx $(ratio "$rps" "$ng_rps"), tidewell/base $(ratio "$tw_rps" "$rps")"
  fi
done
