# Shared set-up of the HTTP benchmarks, sourced after `root`, `server_bin` and `tools`
# are set: raises the descriptor limit, checks the tools, finds nginx, makes a temporary
# folder with a throw-away P-256 certificate ($tmp/cert.pem, $tmp/key.pem) and stops
# every process listed in `pids` on exit.

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
for tool in $tools; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$server_bin" ] || { echo "build $server_bin first (ninja -C $build http_bench_server)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
