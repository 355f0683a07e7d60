#!/usr/bin/env bash
# What the metrics cost the request path: POST /tidewell/v1/notification (SMS on, towards
# the loopback gateway stand-in) through two tidewell processes that differ only in
# metrics.listen: one without the operations endpoint, one with it and scraped twice a
# second. Both are measured in the same run, on the same cores, in alternating rounds,
# first with tidewell pinned to 2 cores and then with all cores.
# Usage: bench/metrics/post_with_metrics.sh [build-dir] (default build/release)
#        DURATION=3s ROUNDS=4 CONNS=64 WRK_THREADS=4 GATEWAY_THREADS=4
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tidewell_bin=$build/src/cmd/tidewell/tidewell
gateway_bin=$build/bench/sms/sms_bench_gateway
duration=${DURATION:-3s}
rounds=${ROUNDS:-4}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-4}
gateway_threads=${GATEWAY_THREADS:-4}
cores=$(nproc)

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
for tool in wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
for bin in "$tidewell_bin" "$gateway_bin"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done
((cores >= 8)) || { echo "needs 8 cores: 2 for tidewell, the rest for wrk and the gateway" >&2; exit 1; }

source "$root/bench/lib/processes.sh"

# Cores: tidewell on 0-1 in the pinned pass; wrk and the gateway on the next ones.
tw_pinned=0-1
wrk_cpus=2-5
gw_cpus=6-$((cores - 1))

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("WRK_BODY")
wrk.headers["Content-Type"] = "application/json"
LUA

start_gateway "$gw_cpus" "$gateway_threads"

mkdir -p "$tmp/run/config"
cat >"$tmp/run/config/application-default.yml" <<YML
kafka:
  enable: false
smsapi:
  url: http://127.0.0.1:$gw_port/api/v2/sendsms
  authKey: bench
  enable: true
  requestTemplate: '{"sender":"TIDEWL","sms":[{"message":"{{.message}}","to":["{{.to}}"]}]}'
YML
unset KAFKA_ENABLED KAFKA_BOOTSTRAP_SERVERS SMS_URL SMS_AUTH_KEY ENABLE_SMS SMS_REQUEST_TEMPLATE \
  ENABLE_EMAIL TRACK_NOTIFICATIONS SETTINGS_KAFKA SETTINGS_SMSAPI SETTINGS_EMAILSMTP \
  SETTINGS_METRICS METRICS_LISTEN SETTINGS_ENV HOST PORT TLS_HOST TLS_PORT

# start_tidewell NAME CPUS [METRICS_ADDRESS]: sets port_NAME once it serves.
start_tidewell() {
  local name=$1 cpus=$2 metrics=${3:-} port
  port=$(free_port)
  (cd "$tmp/run" && exec env ${metrics:+METRICS_LISTEN=$metrics} taskset -c "$cpus" \
    "$tidewell_bin" --scheme=http --host=127.0.0.1 --port="$port") \
    >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=("$!")
  for _ in $(seq 100); do
    grep -q "Serving Tidewell at http" "$tmp/$name.err" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "Serving Tidewell at http" "$tmp/$name.err" ||
    { echo "tidewell ($name) did not start:" >&2; cat "$tmp/$name.err" >&2; exit 1; }
  printf -v "port_$name" %s "$port"
  printf -v "pid_$name" %s "${pids[-1]}"
}

body='{"message":"Your code is 4711","recipient":"tel:+15550100"}'

# wrk_run PORT PID: one wrk run; sets run_rps to the requests per second and, with perf,
# run_cpu to the CPU time
# in microseconds the tidewell process spent per request (steadier than the rate when other
# work shares the cores).
wrk_run() {
  local perf_pid=
  if ((use_perf)); then
    # Counts for as long as the sleep lasts: the length of the wrk run.
    perf stat -x, -e task-clock -p "$2" -o "$tmp/perf.txt" -- sleep "$duration" 2>/dev/null &
    perf_pid=$!
    pids+=("$perf_pid")
  fi
  WRK_BODY=$body taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$conns" -d "$duration" \
    --timeout 10s -s "$tmp/post.lua" "http://127.0.0.1:$1/tidewell/v1/notification" \
    >"$tmp/wrk.txt" &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  wait "$wrk_pid"
  local cpu_ms=0
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" 2>/dev/null || true
    cpu_ms=$(awk -F, '/task-clock/ && $1 ~ /^[0-9.]+$/ {print $1}' "$tmp/perf.txt")
  fi
  if grep -q "Non-2xx" "$tmp/wrk.txt"; then
    echo "non-2xx replies from port $1:" >&2; cat "$tmp/wrk.txt" >&2; exit 1
  fi
  read -r run_rps run_cpu < <(awk -v ms="${cpu_ms:-0}" '/requests in/ {n = $1}
    /Requests\/sec/ {r = $2} END {printf "%s %.2f\n", r, (n > 0 ? ms * 1000 / n : 0)}' "$tmp/wrk.txt")
}

# Scrapes the operations endpoint twice a second while it runs, as a busy Prometheus would.
scraper() {
  while :; do curl -s -o /dev/null "http://$1/metrics" || true; sleep 0.5; done
}

# measure NAME CPUS TITLE
measure() {
  local label=$1 cpus=$2 title=$3 metrics_address
  metrics_address=127.0.0.1:$(free_port)
  start_tidewell "off_$label" "$cpus"
  start_tidewell "on_$label" "$cpus" "$metrics_address"
  local off_port on_port off_pid on_pid
  off_port=$(eval echo "\$port_off_$label")
  on_port=$(eval echo "\$port_on_$label")
  off_pid=$(eval echo "\$pid_off_$label")
  on_pid=$(eval echo "\$pid_on_$label")
  curl -sf -o /dev/null "http://$metrics_address/metrics" ||
    { echo "no metrics at $metrics_address" >&2; exit 1; }
  scraper "$metrics_address" &
  local scraper_pid=$!
  pids+=("$scraper_pid")
  local off_sum=0 on_sum=0 off_ins=0 on_ins=0 off on off_i on_i
  for round in $(seq "$rounds"); do
    # Alternate which goes first, so that a drift of the machine favours neither.
    if ((round % 2)); then
      wrk_run "$off_port" "$off_pid"; off=$run_rps off_i=$run_cpu
      wrk_run "$on_port" "$on_pid"; on=$run_rps on_i=$run_cpu
    else
      wrk_run "$on_port" "$on_pid"; on=$run_rps on_i=$run_cpu
      wrk_run "$off_port" "$off_pid"; off=$run_rps off_i=$run_cpu
    fi
    [ -n "$off" ] && [ -n "$on" ] || { echo "a wrk run failed" >&2; exit 1; }
    echo "  round $round: metrics off $off req/s ($off_i us CPU/request)," \
      "on $on req/s ($on_i us CPU/request)"
    off_sum=$(awk -v a="$off_sum" -v b="$off" 'BEGIN { print a + b }')
    on_sum=$(awk -v a="$on_sum" -v b="$on" 'BEGIN { print a + b }')
    off_ins=$(awk -v a="$off_ins" -v b="$off_i" 'BEGIN { print a + b }')
    on_ins=$(awk -v a="$on_ins" -v b="$on_i" 'BEGIN { print a + b }')
  done
  kill "$scraper_pid" 2>/dev/null || true
  local served
  served=$(curl -s "http://$metrics_address/metrics" |
    awk '/^tidewell_notifications_total\{channel="sms",outcome="delivered",source="rest"\}/ {print $2}')
  awk -v a="$on_sum" -v b="$off_sum" -v n="$rounds" -v l="$title" -v s="$served" \
    -v ia="$on_ins" -v ib="$off_ins" 'BEGIN {
    printf "%s: metrics off %.0f req/s (reference), on %.0f req/s, ratio on/off %.3f (goal >= 0.97)\n",
      l, b / n, a / n, a / b
    if (ia > 0 && ib > 0)
      printf "%s: CPU per request off %.2f us (reference), on %.2f us, ratio off/on %.3f\n",
        l, ib / n, ia / n, ib / ia
    printf "%s: deliveries counted by the scraped endpoint: %s\n", l, s }'
}

use_perf=0
if command -v perf >/dev/null && perf stat -e task-clock -o /dev/null true 2>/dev/null; then
  use_perf=1
fi
echo "tidewell on cores $tw_pinned, then all $cores; wrk on $wrk_cpus ($wrk_threads threads," \
  "$conns connections, $duration per run, $rounds rounds), gateway on $gw_cpus"
measure two "$tw_pinned" "2 cores"
measure all "0-$((cores - 1))" "all cores"
