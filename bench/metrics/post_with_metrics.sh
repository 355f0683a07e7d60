#!/usr/bin/env bash
# What the metrics cost the request path: POST /tidewell/v1/notification (SMS on, towards
# the loopback gateway stand-in) through two tidewell processes that differ only in
# metrics.listen: one without the operations endpoint, one with it and scraped twice a
# second. Both share the same cores and get the same wrk load at the same time, in rounds:
# first with both pinned to 2 cores, then with all cores.
# Usage: bench/metrics/post_with_metrics.sh [build-dir] (default build/release)
#        DURATION=3s ROUNDS=5 CONNS=64 WRK_THREADS=2 GATEWAY_THREADS=4
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tidewell_bin=$build/src/cmd/tidewell/tidewell
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-2}
gateway_threads=${GATEWAY_THREADS:-4}
cores=$(nproc)

source "$root/bench/http/delivery_common.sh"
need_tools wrk curl python3 taskset
for bin in "$tidewell_bin" "$build/bench/sms/sms_bench_gateway"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done
((cores >= 8)) || { echo "needs 8 cores: 2 for tidewell, the rest for wrk and the gateway" >&2; exit 1; }

# Cores: tidewell on 0-1 in the pinned pass; the two wrk and the gateway on the next ones.
tw_pinned=0-1
wrk_off_cpus=2-3
wrk_on_cpus=4-5
gw_cpus=6-$((cores - 1))

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("WRK_BODY")
wrk.headers["Content-Type"] = "application/json"
LUA

start_bench_gateway gateway --threads "$gateway_threads" -- taskset -c "$gw_cpus"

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

# start_tidewell_pinned NAME CPUS [METRICS_ADDRESS]: sets port_NAME once it serves.
start_tidewell_pinned() {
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

# wrk_pair OFF_PORT ON_PORT: wrk at both processes at the same time, each from its own
# cores; sets off_rps and on_rps. The two tidewell processes share their cores, so what
# else runs there disturbs both alike, and a process that spends more CPU per request
# serves fewer of them.
wrk_pair() {
  local side port cpus wrk_pids=()
  for side in off on; do
    if [ "$side" = off ]; then port=$1 cpus=$wrk_off_cpus; else port=$2 cpus=$wrk_on_cpus; fi
    WRK_BODY=$body taskset -c "$cpus" wrk -t "$wrk_threads" -c "$conns" -d "$duration" \
      --timeout 10s -s "$tmp/post.lua" "http://127.0.0.1:$port/tidewell/v1/notification" \
      >"$tmp/wrk.$side.txt" &
    wrk_pids+=("$!")
    pids+=("$!")
  done
  wait "${wrk_pids[@]}"
  for side in off on; do
    if grep -q "Non-2xx" "$tmp/wrk.$side.txt"; then
      echo "non-2xx replies ($side):" >&2; cat "$tmp/wrk.$side.txt" >&2; exit 1
    fi
  done
  off_rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.off.txt")
  on_rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.on.txt")
  [ -n "$off_rps" ] && [ -n "$on_rps" ] || { echo "a wrk run failed" >&2; exit 1; }
}

# Scrapes the operations endpoint twice a second while it runs, as a busy Prometheus would.
scraper() {
  while :; do curl -s -o /dev/null "http://$1/metrics" || true; sleep 0.5; done
}

# measure NAME CPUS TITLE
measure() {
  local label=$1 cpus=$2 title=$3 metrics_address
  metrics_address=127.0.0.1:$(free_port)
  start_tidewell_pinned "off_$label" "$cpus"
  start_tidewell_pinned "on_$label" "$cpus" "$metrics_address"
  local off_port on_port
  off_port=$(eval echo "\$port_off_$label")
  on_port=$(eval echo "\$port_on_$label")
  curl -sf -o /dev/null "http://$metrics_address/metrics" ||
    { echo "no metrics at $metrics_address" >&2; exit 1; }
  scraper "$metrics_address" &
  local scraper_pid=$!
  pids+=("$scraper_pid")
  local off_sum=0 on_sum=0 ratios=()
  for round in $(seq "$rounds"); do
    wrk_pair "$off_port" "$on_port"
    ratios+=("$(awk -v a="$on_rps" -v b="$off_rps" 'BEGIN { printf "%.3f", a / b }')")
    echo "  round $round: metrics off $off_rps req/s, on $on_rps req/s, ratio ${ratios[-1]}"
    off_sum=$(awk -v a="$off_sum" -v b="$off_rps" 'BEGIN { print a + b }')
    on_sum=$(awk -v a="$on_sum" -v b="$on_rps" 'BEGIN { print a + b }')
  done
  kill "$scraper_pid" 2>/dev/null || true
  local served median
  served=$(curl -s "http://$metrics_address/metrics" |
    awk '/^tidewell_notifications_total\{channel="sms",outcome="delivered",source="rest"\}/ {print $2}')
  # The median of the rounds' ratios: a round disturbed by other work does not move it.
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{r[NR] = $1} END {
    print (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2) }')
  awk -v a="$on_sum" -v b="$off_sum" -v n="$rounds" -v l="$title" -v m="$median" 'BEGIN {
    printf "%s: metrics off %.0f req/s (reference), on %.0f req/s, ratio on/off %.3f, median of rounds %.3f (goal >= 0.97)\n",
      l, b / n, a / n, a / b, m }'
  echo "$title: deliveries counted by the scraped endpoint: $served"
}

echo "both tidewell processes on cores $tw_pinned, then on all $cores; wrk on $wrk_off_cpus" \
  "and $wrk_on_cpus ($wrk_threads threads, $conns connections each, $duration per round," \
  "$rounds rounds), gateway on $gw_cpus"
measure two "$tw_pinned" "2 cores"
measure all "0-$((cores - 1))" "all cores"
