#!/usr/bin/env bash
# Silent connections at the listen limit: tidewell with --listen-limit=LIMIT (1,000) and nginx
# with as many worker connections, each holding SILENT (1,500) connections that send
# nothing, then PROBES (41) GETs one after another (silent_probe.py): how many are answered
# within 5 s each. Both on the same 2 cores (SERVER_CPUS), one after the other.
# Usage: bench/http/listen_limit.sh [build-dir] (default build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
limit=${LIMIT:-1000}
silent=${SILENT:-1500}
probes=${PROBES:-41}
server_cpus=${SERVER_CPUS:-0,1}
# shellcheck source=bench/http/delivery_common.sh
source "$root/bench/http/delivery_common.sh"
need_tools nginx python3 taskset
[ -x "$build/src/cmd/tidewell/tidewell" ] || { echo "build tidewell first" >&2; exit 1; }

tw_flags=(--listen-limit="$limit")
start_tidewell tidewell http://127.0.0.1:9/unused taskset -c "$server_cpus"
ours=$(python3 "$root/bench/http/silent_probe.py" "$tw_port" "$silent" "$probes")
stop_pid "$tw_pid"

ng_port=$(free_port)
# One worker with LIMIT connections: the same number of slots as tidewell's listener.
ng_worker_connections=$limit
start_nginx nginx "$ng_port" 1 "server { listen 127.0.0.1:$ng_port backlog=4096;
  location / { return 200 'ok'; } }" taskset -c "$server_cpus"
theirs=$(python3 "$root/bench/http/silent_probe.py" "$ng_port" "$silent" "$probes")

echo "listen limit $limit, $silent silent connections, $probes probes (5 s each), cores $server_cpus"
printf '%-8s %s\n' tidewell "$ours" nginx "$theirs"
