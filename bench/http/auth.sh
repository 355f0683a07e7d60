#!/usr/bin/env bash
# What checking callers costs the request path: POST /tidewell/v1/notification (SMS on,
# towards the loopback gateway stand-in) through three tidewell processes that differ only
# in their auth settings: none (the reference), an API key (X-API-Key), and signed tokens
# (Authorization: Bearer, RS256, one token reused as a caller does until it expires). All
# three are pinned to the same 2 cores; each round loads them one after the other with the
# same wrk from the same cores, in an order that turns each round (three processes loaded
# at once on two cores are not served alike by the scheduler: a control run with auth off
# in all three gave 0.55), and the medians of the rounds' ratios are printed. A fourth
# load, for information, sends a new token with every request (20,000 of them in turn), so
# that none is found among the tokens already verified: each costs a signature check.
# Usage: bench/http/auth.sh [build-dir] (default build/release)
#        DURATION=3s ROUNDS=5 CONNS=64 WRK_THREADS=2 GATEWAY_THREADS=3
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tidewell_bin=$build/src/cmd/tidewell/tidewell
duration=${DURATION:-3s}
rounds=${ROUNDS:-5}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-2}
gateway_threads=${GATEWAY_THREADS:-3}
cores=$(nproc)

source "$root/bench/http/delivery_common.sh"
need_tools wrk curl openssl taskset
/usr/bin/python3 -c 'import jwt' 2>/dev/null || { echo "missing python3-jwt: run scripts/install-deps.sh" >&2; exit 1; }
for bin in "$tidewell_bin" "$build/bench/sms/sms_bench_gateway"; do
  [ -x "$bin" ] || { echo "build $bin first (ninja -C $build tidewell sms_bench_gateway)" >&2; exit 1; }
done
((cores >= 8)) || { echo "needs 8 cores: 2 for tidewell, the rest for wrk and the gateway" >&2; exit 1; }

# Cores: the tidewell processes on 0-1, wrk on 2-3, the gateway after.
tw_cpus=0-1
sides=(off key jwt fresh)
wrk_cpus=2-3
gw_cpus=4-$((cores - 1))

key=$(openssl rand -hex 32)
digest=$(printf %s "$key" | sha256sum | cut -d' ' -f1)
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/issuer.pem" 2>/dev/null
openssl pkey -in "$tmp/issuer.pem" -pubout -out "$tmp/issuer.pub"
token=$(/usr/bin/python3 -c 'import jwt, sys, time
print(jwt.encode({"sub": "bench", "exp": int(time.time()) + 3600}, open(sys.argv[1]).read(), algorithm="RS256"))' "$tmp/issuer.pem")
/usr/bin/python3 -c 'import jwt, sys, time
from cryptography.hazmat.primitives.serialization import load_pem_private_key
key = load_pem_private_key(open(sys.argv[1], "rb").read(), None)  # parsed once, not per token
for i in range(20000):
    print(jwt.encode({"sub": "bench", "jti": str(i), "exp": int(time.time()) + 3600}, key, algorithm="RS256"))' \
  "$tmp/issuer.pem" >"$tmp/tokens.txt"
declare -A header=([off]="" [key]="X-API-Key: $key" [jwt]="Authorization: Bearer $token"
  [fresh]="Authorization: Bearer $token")
declare -A settings=([off]="" [key]="AUTH_API_KEYS=bench:$digest"
  [jwt]="AUTH_JWT=true SETTINGS_KEYCLOAK_PUBKEYPATH=$tmp/issuer.pub"
  [fresh]="AUTH_JWT=true SETTINGS_KEYCLOAK_PUBKEYPATH=$tmp/issuer.pub")

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = os.getenv("WRK_BODY")
wrk.headers["Content-Type"] = "application/json"
local auth = os.getenv("WRK_AUTH") or ""
local name, value = auth:match("^([^:]+): (.*)$")
if name then wrk.headers[name] = value end
local path = os.getenv("WRK_TOKENS") or ""
if path ~= "" then
  local tokens = {}
  for line in io.lines(path) do tokens[#tokens + 1] = line end
  local i = math.random(#tokens)
  request = function()
    i = i % #tokens + 1
    wrk.headers["Authorization"] = "Bearer " .. tokens[i]
    return wrk.format()
  end
end
LUA

start_bench_gateway gateway --threads "$gateway_threads" -- taskset -c "$gw_cpus"

declare -A port
for side in "${sides[@]}"; do
  # shellcheck disable=SC2086 # the settings are words on purpose
  start_tidewell "$side" "http://127.0.0.1:$gw_port/api/v2/sendsms" \
    env ${settings[$side]} taskset -c "$tw_cpus"
  port[$side]=$tw_port
  # Served with its credential (and refused without it, but for the reference).
  code=$(curl -s -o /dev/null -w '%{http_code}' ${header[$side]:+-H "${header[$side]}"} \
    "http://127.0.0.1:${port[$side]}/tidewell/v1/notification")
  [ "$code" = 200 ] || { echo "tidewell ($side) answers $code with its credential" >&2; exit 1; }
  if [ "$side" != off ]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${port[$side]}/tidewell/v1/notification")
    [ "$code" = 401 ] || { echo "tidewell ($side) answers $code without credentials" >&2; exit 1; }
  fi
done

declare -A rps ratios sums

# load SIDE: one wrk run at that side's process; sets rps[SIDE].
load() {
  local side=$1 tokens=""
  [ "$side" = fresh ] && tokens=$tmp/tokens.txt
  WRK_BODY=$tw_body WRK_AUTH=${header[$side]} WRK_TOKENS=$tokens taskset -c "$wrk_cpus" \
    wrk -t "$wrk_threads" -c "$conns" -d "$duration" --timeout 10s -s "$tmp/post.lua" \
    "http://127.0.0.1:${port[$side]}/tidewell/v1/notification" >"$tmp/wrk.$side.txt"
  if grep -q "Non-2xx" "$tmp/wrk.$side.txt"; then
    echo "non-2xx replies ($side):" >&2; cat "$tmp/wrk.$side.txt" >&2; exit 1
  fi
  rps[$side]=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.$side.txt")
  [ -n "${rps[$side]}" ] || { echo "a wrk run failed ($side)" >&2; exit 1; }
}

# One round: off, key and jwt in turn, from the same cores; the order turns by one each
# round, so that none always comes first or last. A new token per request keeps both cores
# busy well after its run and would slow whatever came next, so it runs after the rounds.
measured=(off key jwt)
round() {
  local i shift=${1:-0}
  for i in 0 1 2; do load "${measured[$(((i + shift) % 3))]}"; done
}

median() { sort -g | awk '{r[NR] = $1} END { print (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2) }'; }

echo "tidewell on cores $tw_cpus (auth off, API key, RS256 token, a new RS256 token each" \
  "request; loaded in turn); wrk on" \
  "$wrk_cpus ($wrk_threads threads, $conns connections, $duration each, $rounds rounds)," \
  "gateway on $gw_cpus"
for side in "${measured[@]}"; do sums[$side]=0; ratios[$side]=""; done
round  # warms the three up (connections, caches, the gateway); not counted
for r in $(seq "$rounds"); do
  round "$r"
  line="  round $r: off ${rps[off]} req/s"
  for side in key jwt; do
    ratio=$(awk -v a="${rps[$side]}" -v b="${rps[off]}" 'BEGIN { printf "%.3f", a / b }')
    ratios[$side]+="$ratio "
    line+=", $side ${rps[$side]} req/s ($ratio)"
  done
  for side in "${measured[@]}"; do sums[$side]=$(awk -v a="${sums[$side]}" -v b="${rps[$side]}" 'BEGIN { print a + b }'); done
  echo "$line"
done
declare -A goal=([key]=0.97 [jwt]=0.9)
for side in key jwt; do
  m=$(printf '%s\n' ${ratios[$side]} | median)
  awk -v a="${sums[$side]}" -v b="${sums[off]}" -v n="$rounds" -v s="$side" -v m="$m" -v g="${goal[$side]}" 'BEGIN {
    printf "2 cores, auth %s: %.0f req/s against off %.0f req/s (reference), ratio %.3f, median of rounds %.3f (goal >= %s)\n",
      s, a / n, b / n, a / b, m, g }'
done
# For information: every request with a token not verified before, then off once more.
load fresh
sleep 2
load off
awk -v a="${rps[fresh]}" -v b="${rps[off]}" 'BEGIN {
  printf "2 cores, a new RS256 token each request: %.0f req/s against off %.0f req/s right after, ratio %.3f (no goal)\n", a, b, a / b }'
