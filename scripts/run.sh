#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application against the local
# stand-in of the service. Until the desktop window exists, it runs what does: the
# stand-in service and the relay, which a tool (or curl) can use right away.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

run_dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT INT TERM

build/bin/corvane-dev-service --port 0 --port-file "$run_dir/service.port" >/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$run_dir/service.port" ] && break; sleep 0.1; done
service="http://127.0.0.1:$(head -1 "$run_dir/service.port")"

if [ -x build/bin/corvane-connect ]; then
  CORVANE_CONNECT_SITE=$service CORVANE_CONNECT_API=$service build/bin/corvane-connect "$@"
  exit
fi

token="crv-$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
CORVANE_RELAY_KEY=cv-dev-key build/bin/corvane-relay --token "$token" --upstream "$service" \
  --port 0 --port-file "$run_dir/relay.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$run_dir/relay.port" ] && break; sleep 0.1; done
relay="http://127.0.0.1:$(cat "$run_dir/relay.port")"

cat <<INFO
The desktop window is not built yet; running the parts that exist.

  stand-in service (site and API host): $service
  sign-in page of the stand-in:          $service/dashboard
  local relay:                           $relay
  local token:                           $token

Try a streamed answer through the relay:
  curl -N $relay/v1/messages -H 'authorization: Bearer $token' \\
       -H 'content-type: application/json' -d '{"model":"x","stream":true,"messages":[]}'

Or point Claude Code at it in this shell:
  ANTHROPIC_BASE_URL=$relay ANTHROPIC_AUTH_TOKEN=$token claude

Press Ctrl-C to stop.
INFO
wait
