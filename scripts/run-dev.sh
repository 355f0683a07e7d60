#!/usr/bin/env bash
# Runs Tidewell on this machine with nothing else needed, delivering for real to local
# development peers:
#   plain HTTP on 127.0.0.1:8080 and HTTPS on 127.0.0.1:8443 (development certificate);
#   a development Kafka on 127.0.0.1:9092, topic "notify" (unless KAFKA_BOOTSTRAP_SERVERS
#     already names brokers);
#   a development SMS gateway on 127.0.0.1:9080 and a development SMTP server (STARTTLS,
#     AUTH PLAIN) on 127.0.0.1:2525, each printing one line per delivery.
# Ctrl-C stops the service first, then the peers. Extra arguments go to tidewell.
#
# Ports move with DEV_HTTP_PORT, DEV_HTTPS_PORT, DEV_KAFKA_PORT, DEV_GATEWAY_PORT and
# DEV_SMTP_PORT; DEV_BUILD_DIR names the build tree (build/release) and DEV_RUN_DIR the
# working directory (build/dev-run) that holds the certificates and the configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${DEV_BUILD_DIR:-$root/build/release}
work=${DEV_RUN_DIR:-$root/build/dev-run}
http_port=${DEV_HTTP_PORT:-8080}
https_port=${DEV_HTTPS_PORT:-8443}
kafka_port=${DEV_KAFKA_PORT:-9092}
gateway_port=${DEV_GATEWAY_PORT:-9080}
smtp_port=${DEV_SMTP_PORT:-2525}
certs=$work/certs

# The development login and key; the peers accept nothing else, so a wrong one shows.
sms_auth_key=dev-auth-key
mail_user=tidewell-dev@example.com
mail_password=dev-password

# A development CA and a server certificate it signed (localhost, 127.0.0.1, ::1): the
# HTTPS listener and the SMTP server use it, and the service trusts the CA.
bash "$root/tests/support/make-certs.sh" "$certs"
# What the service trusts: the system's roots (so a real provider set by a variable still
# works) plus the development CA.
cat /etc/ssl/certs/ca-certificates.crt "$certs/ca.pem" > "$certs/trusted.pem" 2>/dev/null ||
  cp "$certs/ca.pem" "$certs/trusted.pem"

kafka=${KAFKA_BOOTSTRAP_SERVERS:-127.0.0.1:$kafka_port}

# The service reads ./config/application-default.yml from its working directory. A file
# under the repository's config/ would be read by every run from the repository root
# (tests, benchmarks, an operator's own runs), so the development configuration lives in
# a working directory of its own and is written afresh at every start. Variables still
# beat it, as always (e.g. TRACK_NOTIFICATIONS=true make run).
mkdir -p "$work/config"
cat > "$work/config/application-default.yml" <<YAML
# Written by scripts/run-dev.sh at every start (edits are lost): the service delivers to
# the development peers that \`make run\` starts beside it.
kafka:
  bootstrapServers: "$kafka"
smsapi:
  url: http://127.0.0.1:$gateway_port/api/v2/sendsms
  authKey: $sms_auth_key
  enable: true
  requestTemplate: '{"to":"{{.to}}","message":"{{.message}}"}'
emailsmtp:
  fromAddress: $mail_user
  password: $mail_password
  enable: true
  host: 127.0.0.1
  port: "$smtp_port"
YAML

accepting() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

service=
peers=()
stop() {
  trap - INT TERM HUP EXIT
  # The service first, so that its last lines are not drowned in errors from peers that
  # are already gone.
  if [ -n "$service" ]; then
    kill -INT "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  for p in "${peers[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${peers[@]}"; do wait "$p" 2>/dev/null || true; done
}
# Ctrl-C is the way to end a development run, so it ends with status 0, as the service does.
trap 'stop; exit 0' INT
trap 'stop; exit 143' TERM
trap 'stop; exit 129' HUP
trap stop EXIT

# Every child runs in a session of its own: Ctrl-C at the terminal then reaches only this
# script, which stops them in order.
start_peer() {  # name port command...
  local name=$1 port=$2
  shift 2
  if accepting "$port"; then
    echo "run-dev: port $port for the $name is in use" >&2
    exit 1
  fi
  setsid "$@" &
  local pid=$!
  peers+=("$pid")
  for _ in $(seq 200); do
    accepting "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "run-dev: the $name did not start on port $port" >&2
  exit 1
}

if [ -z "${KAFKA_BOOTSTRAP_SERVERS:-}" ]; then
  start_peer "development Kafka" "$kafka_port" "$bin/tools/dev-kafka/tidewell-dev-kafka" "$kafka_port"
fi
start_peer "development SMS gateway" "$gateway_port" \
  "$bin/tools/dev-gateway/tidewell-dev-gateway" --auth-key "$sms_auth_key" "$gateway_port"
start_peer "development SMTP server" "$smtp_port" /usr/bin/python3 "$root/tools/dev-smtp/dev_smtp.py" \
  --cert "$certs/server.pem" --key "$certs/server.key" \
  --user "$mail_user" --password "$mail_password" "$smtp_port"

cat <<MSG
Tidewell is starting (configuration: $work/config/application-default.yml). Try it:
  curl -s http://127.0.0.1:$http_port/tidewell/v1/notification -H 'Content-Type: application/json' \\
       -d '{"recipient":"tel:919876543210","message":"Hello"}'
  curl -s http://127.0.0.1:$http_port/tidewell/v1/notification -H 'Content-Type: application/json' \\
       -d '{"recipient":"mailto:ann@example.com","subject":"Hi","message":"Hello Ann"}'
  curl -s --cacert $certs/ca.pem https://127.0.0.1:$https_port/swagger.json | head -c 200
  echo '{"recipient":"tel:919876543210","message":"From Kafka"}' | kcat -P -b $kafka -t notify
Stop with Ctrl-C.
MSG

cd "$work"
# Only the service trusts the development CA (the SMTP client verifies the server).
SSL_CERT_FILE="$certs/trusted.pem" setsid "$bin/src/cmd/tidewell/tidewell" \
  --scheme=http --scheme=https --host=127.0.0.1 --port="$http_port" --tls-port="$https_port" \
  --tls-certificate="$certs/server.pem" --tls-key="$certs/server.key" "$@" &
service=$!
status=0
wait "$service" || status=$?
service=
exit "$status"
