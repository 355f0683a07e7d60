#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tidewell needs.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev libcurl4-openssl-dev zlib1g-dev libpsl-dev librdkafka-dev libyaml-cpp-dev libjemalloc-dev
  libjwt-dev libhiredis-dev
  prometheus-cpp-dev
  libgtest-dev libgmock-dev googletest
  clang-16 libclang-rt-16-dev
  curl openssl kcat nghttp2-client wrk nginx python3 python3-aiosmtpd python3-h2 python3-hpack python3-jwt python3-cryptography
  redis-server lintian dpkg-dev fakeroot
  chromium
  prometheus
  ca-certificates procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js (npm) for the Swagger UI files and the browser check of the documentation page (Debian's when none is there).
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -d "$browser/node_modules/playwright-core" ]; then
  (cd "$browser" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
# The pinned Swagger UI files that the build embeds for the docs page.
swagger_ui="$(cd "$(dirname "$0")/.." && pwd)/third_party/swagger-ui"
if [ ! -f "$swagger_ui/node_modules/swagger-ui-dist/package.json" ]; then
  (cd "$swagger_ui" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
