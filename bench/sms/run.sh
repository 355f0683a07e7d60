#!/usr/bin/env bash
# Builds and runs the SMS client benchmark. Arguments go to sms_bench, e.g.
#   bench/sms/run.sh --calls 10000 --delay-ms 1000 --connections 64 --duration 5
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
exec "$build/bench/sms/sms_bench" "$@"
