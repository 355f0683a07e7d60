#!/usr/bin/env bash
# Benchmarks POST /tidewell/v1/notification with SMS delivery on: the real tidewell binary
# in front of the loopback gateway stand-in, against wrk aimed straight at that gateway.
# Usage: bench/http/notification.sh [build-dir] (default build/release)
#        DURATION=5s CONNS=64 WRK_THREADS=4 GATEWAY_THREADS=4
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tidewell_bin=$build/src/cmd/tidewell/tidewell
gateway_bin=$build/bench/sms/sms_bench_gateway
duration=${DURATION:-5s}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-4}
gateway_threads=${GATEWAY_THREADS:-4}
lua=$root/bench/http/post_json.lua

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
for bin in "$tidewell_bin" "$gateway_bin"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true  # the gateway ends when its standard input closes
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the gateway stand-in; it prints "port <n>" once listening ---
mkfifo "$tmp/gateway.in"
"$gateway_bin" --threads "$gateway_threads" <"$tmp/gateway.in" >"$tmp/gateway.out" 2>&1 &
pids+=("$!")
exec 3>"$tmp/gateway.in"
gw_port=
for _ in $(seq 100); do
  gw_port=$(sed -n 's/^port //p' "$tmp/gateway.out")
  [ -n "$gw_port" ] && break
  sleep 0.1
done
[ -n "$gw_port" ] || { echo "gateway did not start:" >&2; cat "$tmp/gateway.out" >&2; exit 1; }

# --- tidewell, from a working dir whose configuration turns SMS on towards the gateway ---
mkdir -p "$tmp/run/config"
cat >"$tmp/run/config/application-default.yml" <<YML
kafka:
  enable: false
smsapi:
  url: http://127.0.0.1:$gw_port/api/v2/sendsms
  authKey: bench
  enable: true
  requestTemplate: '{"sender":"TIDEWL","sms":[{"message":"{{.message}}","to":["{{.to}}"]}]}'
emailsmtp:
  enable: false
tracknotifications: false
YML
# Variables beat the file: keep the caller's environment out of the measurement.
unset KAFKA_ENABLED KAFKA_BOOTSTRAP_SERVERS SMS_URL SMS_AUTH_KEY ENABLE_SMS SMS_REQUEST_TEMPLATE \
  ENABLE_EMAIL TRACK_NOTIFICATIONS SETTINGS_KAFKA SETTINGS_SMSAPI SETTINGS_EMAILSMTP \
  SETTINGS_ENV HOST PORT TLS_HOST TLS_PORT
tw_port=$(free_port)
# One log line per request goes to standard error: into a file, not the terminal.
(cd "$tmp/run" && exec "$tidewell_bin" --scheme=http --host=127.0.0.1 --port="$tw_port") \
  >"$tmp/tidewell.out" 2>"$tmp/tidewell.err" &
tw_pid=$!; pids+=("$tw_pid")
for _ in $(seq 100); do
  grep -q "Serving Tidewell at http" "$tmp/tidewell.err" 2>/dev/null && break
  kill -0 "$tw_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "Serving Tidewell at http" "$tmp/tidewell.err" ||
  { echo "tidewell did not start:" >&2; cat "$tmp/tidewell.err" >&2; exit 1; }

tw_url=http://127.0.0.1:$tw_port/tidewell/v1/notification
gw_url=http://127.0.0.1:$gw_port/api/v2/sendsms
tw_body='{"message":"Your code is 4711","recipient":"tel:+15550100"}'
# What tidewell itself sends to the gateway for that request.
gw_body='{"sender":"TIDEWL","sms":[{"message":"Your code is 4711","to":["+15550100"]}]}'

# A single request first: the whole chain must work, else the figures mean nothing.
reply=$(curl -s --max-time 10 -w ' %{http_code}' -H 'Content-Type: application/json' -d "$tw_body" "$tw_url" || true)
case "$reply" in
  *' 200') ;;
  *) echo "POST $tw_url answered: $reply" >&2; tail -5 "$tmp/tidewell.err" >&2; exit 1 ;;
esac

# One wrk run; sets rps, bad (non-2xx replies) and errs (socket errors). wrk runs in the
# background so that a signal reaches the trap at once rather than after the run.
wrk_run() {
  WRK_BODY=$2 wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s -s "$lua" "$1" \
    >"$tmp/wrk.txt" &
  local wrk_pid=$!
  pids+=("$wrk_pid")
  wait "$wrk_pid"
  read -r rps bad errs < <(awk '/Requests\/sec/ {rps = $2}
       /Non-2xx or 3xx responses/ {bad = $NF}
       /Socket errors/ {gsub(",", ""); err = $4 + $6 + $8 + $10}
       END {printf "%s %d %d\n", rps, bad, err}' "$tmp/wrk.txt")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "wrk threads: $wrk_threads, connections: $conns, duration: $duration, gateway threads: $gateway_threads"
wrk_run "$gw_url" "$gw_body"
gw_rps=$rps
echo "gateway direct:      $rps req/s (non-2xx $bad, socket errors $errs)"
wrk_run "$tw_url" "$tw_body"
tw_rps=$rps
echo "POST /notification:  $rps req/s (non-2xx $bad, socket errors $errs)"
echo "ratio tidewell/gateway: $(ratio "$tw_rps" "$gw_rps")"
