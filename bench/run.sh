#!/usr/bin/env bash
# Runs every benchmark in turn against one build (default build/release, as left by
# `make build`), with short durations. Each benchmark gets a header; one that fails is
# reported and the others still run. Exits 1 when any of them failed.
# Usage: bench/run.sh [build-dir]
# Durations: DURATION=3s (wrk runs), H2_REQUESTS=100000, SMS_DURATION=3,
#            KAFKA_MESSAGES=5000 KAFKA_ROUNDS=2
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd) || { echo "no build dir: run make build" >&2; exit 1; }
duration=${DURATION:-3s}
h2_requests=${H2_REQUESTS:-100000}
sms_duration=${SMS_DURATION:-3}
kafka_messages=${KAFKA_MESSAGES:-5000}
kafka_rounds=${KAFKA_ROUNDS:-2}

# The benchmark programs; `make build` builds them already, this only fills gaps.
# A program that cannot be built shows up as a failed benchmark below.
for target in http_bench_server tidewell sms_bench sms_bench_gateway kafka_intake_bench; do
  ninja -C "$build" "$target" >/dev/null 2>&1 || echo "warning: cannot build $target in $build" >&2
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

failed=()
run() {
  local name=$1; shift
  echo
  echo "=== $name ==="
  local start=$SECONDS
  if "$@"; then
    echo "--- $name: done in $((SECONDS - start)) s"
  else
    echo "--- $name: FAILED (status $?)"
    failed+=("$name")
  fi
}

echo "benchmarks against $build ($(nproc) cores)"
run "HTTP server vs nginx" env DURATION="$duration" H2_REQUESTS="$h2_requests" \
  bash "$root/bench/http/run.sh" "$build"
run "Pending TLS handshakes vs nginx" bash "$root/bench/http/handshakes.sh" "$build"
run "GET /notification through the API vs nginx" env DURATION="$duration" ROUNDS=1 \
  bash "$root/bench/http/api_get.sh" "$build"
run "POST /notification vs gateway" env DURATION="$duration" \
  bash "$root/bench/http/notification.sh" "$build"
run "POST /notification vs nginx proxy_pass, burst" env DURATION="$duration" ROUNDS=1 \
  bash "$root/bench/http/proxy.sh" "$build"
run "SMS client" env BUILD_DIR="$build" \
  bash "$root/bench/sms/run.sh" --duration "$sms_duration"
run "Queue intake" "$build/bench/kafka/kafka_intake_bench" "$kafka_messages" "$kafka_rounds"
run "Metrics on vs off" env DURATION="$duration" bash "$root/bench/metrics/post_with_metrics.sh" "$build"
run "Idempotency keys on vs off" env DURATION="$duration" bash "$root/bench/http/idempotency.sh" "$build"

echo
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
