#!/usr/bin/env bash
# A gateway that sets a cookie of a new name on every reply: POST /tidewell/v1/notification
# through tidewell for ROUNDS turns of DURATION each (about 100,000 replies by default). It
# prints the rate of each turn and tidewell's resident memory before and after: with the
# cookie store bounded, neither the rate nor the memory should drift as cookies pile up.
# Usage: bench/http/cookie_flood.sh [build-dir] (default build/release)
#        DURATION=5s ROUNDS=6 CONNS=16 WRK_THREADS=2
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
duration=${DURATION:-5s}
rounds=${ROUNDS:-6}
conns=${CONNS:-16}
wrk_threads=${WRK_THREADS:-2}

source "$root/bench/http/delivery_common.sh"
need_tools wrk curl python3
[ -x "$build/src/cmd/tidewell/tidewell" ] || { echo "build tidewell first" >&2; exit 1; }

mkfifo "$tmp/gw.in"
python3 "$root/bench/http/cookie_gateway.py" <"$tmp/gw.in" >"$tmp/gw.out" 2>&1 &
pids+=($!)
exec {gw_fd}>"$tmp/gw.in"
gateway_fds+=("$gw_fd")
gw_port=$(port_line "$tmp/gw.out")

start_tidewell cookies "http://127.0.0.1:$gw_port/send"
url="http://127.0.0.1:$tw_port/tidewell/v1/notification"
check_post "$url" "$tw_body"
rss() { awk '/VmRSS/ {print $2}' "/proc/$tw_pid/status"; }
echo "tidewell RSS before: $(rss) KiB"
total=0
for r in $(seq "$rounds"); do
  wrk_run "$url" "$tw_body"
  served=$(awk '/requests in/ {print $1}' "$tmp/wrk.txt")
  total=$((total + served))
  printf 'turn %d: %8s req/s  (%s non-2xx, %s socket errors; %d replies so far)  RSS %s KiB\n' \
    "$r" "$rps" "$bad" "$errs" "$total" "$(rss)"
done
