# Sourced by the benchmark scripts: a temporary directory ($tmp), the processes started
# ($pids, ended on exit with a bounded wait), free loopback ports, and the SMS gateway
# stand-in of bench/sms (start_gateway CPUS THREADS sets $gw_port).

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

# start_gateway CPUS THREADS: the gateway stand-in on those CPUs; it prints "port <n>".
start_gateway() {
  mkfifo "$tmp/gateway.in"
  taskset -c "$1" "$gateway_bin" --threads "$2" <"$tmp/gateway.in" >"$tmp/gateway.out" 2>&1 &
  pids+=("$!")
  exec 3>"$tmp/gateway.in"
  gw_port=
  for _ in $(seq 100); do
    gw_port=$(sed -n 's/^port //p' "$tmp/gateway.out")
    [ -n "$gw_port" ] && break
    sleep 0.1
  done
  [ -n "$gw_port" ] || { echo "gateway did not start:" >&2; cat "$tmp/gateway.out" >&2; exit 1; }
}
