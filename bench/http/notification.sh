#!/usr/bin/env bash
# Benchmarks POST /tidewell/v1/notification with SMS delivery on: the real tidewell binary
# in front of the loopback gateway stand-in, against wrk aimed straight at that gateway.
# Usage: bench/http/notification.sh [build-dir] (default build/release)
#        DURATION=5s CONNS=64 WRK_THREADS=4 GATEWAY_THREADS=4
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
duration=${DURATION:-5s}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-4}
gateway_threads=${GATEWAY_THREADS:-4}
source "$root/bench/http/delivery_common.sh"

need_tools wrk curl python3
for bin in "$build/src/cmd/tidewell/tidewell" "$build/bench/sms/sms_bench_gateway"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done

start_bench_gateway gateway --threads "$gateway_threads"
gw_url=http://127.0.0.1:$gw_port/api/v2/sendsms
start_tidewell tidewell "$gw_url"
tw_url=http://127.0.0.1:$tw_port/tidewell/v1/notification
check_post "$tw_url" "$tw_body"

echo "wrk threads: $wrk_threads, connections: $conns, duration: $duration, gateway threads: $gateway_threads"
wrk_run "$gw_url" "$gw_body"
gw_rps=$rps
echo "gateway direct:      $rps req/s (non-2xx $bad, socket errors $errs)"
wrk_run "$tw_url" "$tw_body"
tw_rps=$rps
echo "POST /notification:  $rps req/s (non-2xx $bad, socket errors $errs)"
echo "ratio tidewell/gateway: $(ratio "$tw_rps" "$gw_rps")"
