#!/usr/bin/env bash
# Builds and runs the SMS client benchmark, twice: pinned (sms_bench and its wrk reference on
# the same 2 cores, the gateway on 4 others) and on all cores. Arguments go to sms_bench, e.g.
#   bench/sms/run.sh --calls 10000 --delay-ms 1000 --connections 64 --duration 5
# SMS_CPUS=0,1 GATEWAY_CPUS=2-5 choose the pinned layout; ALL_CORES=0 skips the unpinned run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
# A build dir that is already configured (e.g. build/release of `make build`) keeps its own
# settings; only a fresh one is set up as a Release build without tests.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEWELL_TESTS=OFF >/dev/null
fi
ninja -C "$build" sms_bench sms_bench_gateway >/dev/null
# 10,000 concurrent calls need 10,000 sockets in this process and as many in the gateway.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
status=0
sms_cpus=${SMS_CPUS:-0,1}
gateway_cpus=${GATEWAY_CPUS:-2-5}
if [ "$(nproc)" -ge 6 ]; then
  echo "--- pinned: sms_bench and wrk on cores $sms_cpus; gateway on cores $gateway_cpus"
  taskset -c "$sms_cpus" "$build/bench/sms/sms_bench" --gateway-cpus "$gateway_cpus" "$@" || status=1
fi
if [ "${ALL_CORES:-1}" != 0 ]; then
  echo "--- all $(nproc) cores"
  "$build/bench/sms/sms_bench" "$@" || status=1
fi
exit "$status"
