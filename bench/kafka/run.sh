#!/usr/bin/env bash
# The intake with kafka.maxInFlight 1, 64 and 256 against a gateway answering after 100 ms,
# on 2 cores and then on all of them. Usage: bench/kafka/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
ninja -C "$build" kafka_intake_bench >/dev/null
echo "--- 2 cores (taskset -c 0,1)"
taskset -c 0,1 "$build/bench/kafka/kafka_intake_bench" --in-flight
echo "--- all $(nproc) cores"
"$build/bench/kafka/kafka_intake_bench" --in-flight
