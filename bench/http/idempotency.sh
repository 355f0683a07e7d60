#!/usr/bin/env bash
# What idempotency keys cost POST /tidewell/v1/notification (SMS on, towards the loopback
# gateway stand-in), with a new key per request: three tidewell processes on the same 2
# cores, with idempotency off (the reference), on with the in-process store, and on with a
# redis-server (on a core of its own). In every round each gets the same wrk load in turn,
# from the same cores; the medians of the rounds are the figures.
# Usage: bench/http/idempotency.sh [build-dir] (default build/release)
#        DURATION=3s ROUNDS=5 CONNS=64 WRK_THREADS=4 GATEWAY_THREADS=4
#        PERF_DIR=dir: also records `perf record -g` of the in-process side during its turn of
#        the last round (dir/memory.data; read it with perf report -i dir/memory.data).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-4}
gateway_threads=${GATEWAY_THREADS:-4}
cores=$(nproc)

source "$root/bench/http/delivery_common.sh"
need_tools wrk curl python3 taskset redis-server
[ -n "${PERF_DIR:-}" ] && need_tools perf
for bin in "$build/src/cmd/tidewell/tidewell" "$build/bench/sms/sms_bench_gateway"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done
((cores >= 8)) || { echo "needs 8 cores: 2 for tidewell, 1 for Redis, the rest for wrk and the gateway" >&2; exit 1; }

tw_cpus=0-1
sides=(off memory redis)
wrk_cpus=2-5
redis_cpu=6
gw_cpus=7-$((cores - 1))

start_bench_gateway gateway --threads "$gateway_threads" -- taskset -c "$gw_cpus"
gateway_url=http://127.0.0.1:$gw_port/api/v2/sendsms

redis_port=$(free_port)
taskset -c "$redis_cpu" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' \
  --appendonly no >"$tmp/redis.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "Ready to accept" "$tmp/redis.out" && break; sleep 0.1; done
grep -q "Ready to accept" "$tmp/redis.out" || { echo "redis-server did not start" >&2; exit 1; }

declare -A port pid
start_tidewell off "$gateway_url" taskset -c "$tw_cpus"
port[off]=$tw_port pid[off]=$tw_pid
start_tidewell memory "$gateway_url" env IDEMPOTENCY_ENABLE=true taskset -c "$tw_cpus"
port[memory]=$tw_port pid[memory]=$tw_pid
start_tidewell redis "$gateway_url" env IDEMPOTENCY_ENABLE=true \
  IDEMPOTENCY_REDIS="redis://127.0.0.1:$redis_port/0" taskset -c "$tw_cpus"
port[redis]=$tw_port pid[redis]=$tw_pid
for side in "${sides[@]}"; do
  check_post "http://127.0.0.1:${port[$side]}/tidewell/v1/notification" "$tw_body"
done

# One round: wrk at each process in turn, alone, from the same cores, starting with another
# one each round; sets rate[side] and cpu[side] (CPU microseconds the process spent per
# request). A disturbance of the machine that lasts longer than a turn falls on all three
# alike, and the medians of the rounds hide the rest; CPU time per request hardly depends on
# what else runs.
declare -A rate cpu sum served
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system, in clock ticks
hz=$(getconf CLK_TCK)
run_round() {
  local i side before requests perf_pid
  for i in 0 1 2; do
    side=${sides[$(((i + $2) % 3))]}
    perf_pid=
    if [ -n "${PERF_DIR:-}" ] && [ "$side" = memory ] && [ "$2" = "$rounds" ]; then
      mkdir -p "$PERF_DIR"
      perf record -q -g -p "${pid[$side]}" -o "$PERF_DIR/memory.data" 2>/dev/null &
      perf_pid=$!
    fi
    before=$(ticks "${pid[$side]}")
    KEY_PREFIX="$1-$side" WRK_BODY=$tw_body taskset -c "$wrk_cpus" \
      wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s \
      -s "$root/bench/http/post_new_key.lua" \
      "http://127.0.0.1:${port[$side]}/tidewell/v1/notification" >"$tmp/wrk.$side.txt" &
    pids+=("$!")
    wait "$!"
    [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
    if grep -q "Non-2xx" "$tmp/wrk.$side.txt"; then
      echo "non-2xx replies ($side):" >&2; cat "$tmp/wrk.$side.txt" >&2; exit 1
    fi
    rate[$side]=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.$side.txt")
    requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.$side.txt")
    served[$side]=$((${served[$side]:-0} + requests))
    [ -n "${rate[$side]}" ] && [ -n "$requests" ] || { echo "wrk ($side) failed" >&2; exit 1; }
    cpu[$side]=$(awk -v t="$(($(ticks "${pid[$side]}") - before))" -v hz="$hz" -v n="$requests" \
      'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  done
}

echo "three tidewell processes on cores $tw_cpus, measured in turn; wrk on $wrk_cpus" \
  "($wrk_threads threads, $conns connections, $duration per turn, $rounds rounds);" \
  "redis-server on $redis_cpu; gateway on $gw_cpus; a new key per request"
mem_ratios=() redis_ratios=() declare -A cpus
for side in "${sides[@]}"; do sum[$side]=0; cpus[$side]=; done
for round in $(seq "$rounds"); do
  run_round "r$round-$$" "$round"
  mem_ratios+=("$(ratio "${rate[memory]}" "${rate[off]}")")
  redis_ratios+=("$(ratio "${rate[redis]}" "${rate[off]}")")
  echo "  round $round: off ${rate[off]} req/s (${cpu[off]} us CPU/req)," \
    "in-process ${rate[memory]} (${mem_ratios[-1]}; ${cpu[memory]} us)," \
    "Redis ${rate[redis]} (${redis_ratios[-1]}; ${cpu[redis]} us)"
  for side in "${sides[@]}"; do
    sum[$side]=$(awk -v a="${sum[$side]}" -v b="${rate[$side]}" 'BEGIN { print a + b }')
    cpus[$side]+="${cpu[$side]} "
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{r[NR] = $1} END {
  print (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2) }'; }
# shellcheck disable=SC2086  # the CPU figures are words
awk -v off="${sum[off]}" -v mem="${sum[memory]}" -v red="${sum[redis]}" -v n="$rounds" \
  -v mm="$(median "${mem_ratios[@]}")" -v rm="$(median "${redis_ratios[@]}")" \
  -v co="$(median ${cpus[off]})" -v cm="$(median ${cpus[memory]})" -v cr="$(median ${cpus[redis]})" 'BEGIN {
  printf "2 cores: idempotency off %.0f req/s (reference); in-process %.0f req/s, ratio %.3f, median of rounds %.3f (goal >= 0.9); Redis %.0f req/s, ratio %.3f, median of rounds %.3f\n",
    off / n, mem / n, mem / off, mm, red / n, red / off, rm
  printf "2 cores: CPU per request (median of rounds): off %.1f us, in-process %.1f us (off/in-process %.3f), Redis %.1f us (off/Redis %.3f)\n",
    co, cm, co / cm, cr, co / cr }'
# What the in-process store holds costs the difference in resident memory from the process
# with idempotency off; it holds every key served, up to its bound (the default 1,000,000).
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }  # kB
awk -v off="$(rss "${pid[off]}")" -v mem="$(rss "${pid[memory]}")" -v n="${served[memory]}" 'BEGIN {
  keys = n < 1000000 ? n : 1000000
  printf "resident memory: off %.0f MB, in-process %.0f MB with %d keys held: %.0f bytes a key\n",
    off / 1024, mem / 1024, keys, (mem - off) * 1024 / keys }'
