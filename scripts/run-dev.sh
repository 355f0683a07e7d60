#!/usr/bin/env bash
# Runs Tidewell on this machine with nothing else needed: plain HTTP on 127.0.0.1:8080,
# HTTPS on 127.0.0.1:8443 with a generated development certificate, and the queue intake
# on a local development Kafka (127.0.0.1:9092, topic "notify") unless
# KAFKA_BOOTSTRAP_SERVERS already names brokers. Extra arguments go to tidewell.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/release
certs=$root/build/dev-certs

if [ ! -f "$certs/server.pem" ]; then
  mkdir -p "$certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$certs/server.key" -out "$certs/server.pem" >/dev/null 2>&1
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -z "${KAFKA_BOOTSTRAP_SERVERS:-}" ]; then
  "$bin/tools/dev-kafka/tidewell-dev-kafka" 9092 &
  pids+=($!)
  export KAFKA_BOOTSTRAP_SERVERS=127.0.0.1:9092
  sleep 1
fi

cat <<MSG
Tidewell is starting. Try it:
  curl -s http://127.0.0.1:8080/tidewell/v1/notification -H 'Content-Type: application/json' \\
       -d '{"recipient":"tel:919876543210","message":"Hello"}'
  curl -sk https://127.0.0.1:8443/swagger.json | head
  echo '{"recipient":"mailto:ann@example.com","message":"Hi"}' | kcat -P -b $KAFKA_BOOTSTRAP_SERVERS -t notify
Stop with Ctrl-C.
MSG

cd "$root"
"$bin/src/cmd/tidewell/tidewell" --scheme=http --scheme=https --host=127.0.0.1 --port=8080 \
  --tls-port=8443 --tls-certificate="$certs/server.pem" --tls-key="$certs/server.key" "$@" &
pids+=($!)
wait "${pids[-1]}"
