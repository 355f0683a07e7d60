#!/usr/bin/env bash
# Creates a throw-away test PKI in DIR: ca.pem/ca.key, server.pem/server.key (valid for
# localhost, 127.0.0.1 and ::1), client.pem/client.key signed by the same CA, and
# other-ca.pem (an unrelated CA), and cn-only.pem/cn-only.key: a server certificate from
# the same CA that names localhost in its subject CN alone, without subjectAltName. Keys
# are EC P-256.
set -euo pipefail
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f .done-cn-only ] && exit 0
q() { "$@" >/dev/null 2>&1; }
key() { q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
key ca.key
q openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/CN=Tidewell Test CA" -out ca.pem
key other-ca.key
q openssl req -x509 -new -key other-ca.key -sha256 -days 3650 -subj "/CN=Other Test CA" -out other-ca.pem
for who in server client; do
  key $who.key
  q openssl req -new -key $who.key -subj "/CN=$who" -out $who.csr
  if [ $who = server ]; then
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' > $who.ext
  else
    printf 'extendedKeyUsage=clientAuth\n' > $who.ext
  fi
  q openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -sha256 -extfile $who.ext -out $who.pem
done
key cn-only.key
q openssl req -new -key cn-only.key -subj "/CN=localhost" -out cn-only.csr
printf 'extendedKeyUsage=serverAuth\n' > cn-only.ext
q openssl x509 -req -in cn-only.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -sha256 -extfile cn-only.ext -out cn-only.pem
touch .done-cn-only
