#!/usr/bin/env bash
# A real client's streamed request through the Windows relay: corvane-relay.exe runs
# under wine (the Windows build's private prefix), the upstream is the Linux stand-in
# service, the client is curl on Linux. Passes when the streamed answer comes whole and
# its events arrive spread over time, not as one lump at the end.
#
#   scripts/relay-wine-check.sh <build dir of Linux> <build dir of Windows>
set -uo pipefail
linux=${1:?linux build dir}
windows=${2:?windows build dir}
service="$linux/bin/corvane-dev-service"
relay="$windows/bin/corvane-relay.exe"
for f in "$service" "$relay"; do
  [ -x "$f" ] || { echo "relay-wine-check: $f is missing"; exit 1; }
done
command -v curl >/dev/null || { echo "relay-wine-check: curl is missing"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export WINEPREFIX
WINEPREFIX=$(cd "$windows" && pwd)/wineprefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)

wait_for() {
  for _ in $(seq 1 120); do
    [ -s "$1" ] && return 0
    sleep 0.5
  done
  return 1
}

# Eight events, 250 ms apart.
"$service" --port 0 --port-file "$work/service.port" --events 8 --delay-ms 250 \
  >"$work/service.log" 2>&1 &
pids+=($!)
wait_for "$work/service.port" || { echo "relay-wine-check: the service did not start"; exit 1; }
api=$(head -1 "$work/service.port")

CORVANE_RELAY_KEY=cv-dev-key timeout 300 "$wine" "$relay" --token crv-check --port 0 \
  --upstream "http://127.0.0.1:$api" --port-file "Z:$work/relay.port" >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for "$work/relay.port" || {
  echo "relay-wine-check: the relay did not start"
  cat "$work/relay.log"
  exit 1
}
port=$(head -1 "$work/relay.port" | tr -d '\r')

# Each line of the answer with the moment it arrived, in milliseconds. The moment comes
# from bash itself: a `date` per line costs tens of milliseconds on a loaded machine, and
# the loop then falls behind the stream and reads the events as one lump.
curl -sS -N --max-time 60 -H "authorization: Bearer crv-check" -H "content-type: application/json" \
  -d '{"model":"m","stream":true,"max_tokens":16,"messages":[{"role":"user","content":"hi"}]}' \
  "http://127.0.0.1:$port/v1/messages" |
  while IFS= read -r line; do t=${EPOCHREALTIME/[.,]/}; echo "${t%???} $line"; done >"$work/answer.txt"

deltas=$(grep -c '^[0-9]* event: content_block_delta' "$work/answer.txt")
if ! grep -q "message_stop" "$work/answer.txt" || [ "$deltas" -lt 8 ]; then
  echo "relay-wine-check: the streamed answer did not come whole ($deltas deltas)"
  head -c 2000 "$work/answer.txt"
  exit 1
fi
# The eight deltas are 250 ms apart: a relay that passes them on as they come shows
# several pauses between lines; one that collects the answer shows none.
pauses=$(awk 'NR > 1 && $1 - prev > 150 { n++ } { prev = $1 } END { print n + 0 }' "$work/answer.txt")
if [ "$pauses" -lt 4 ]; then
  echo "relay-wine-check: the events came as one lump ($pauses pauses between them)"
  exit 1
fi
echo "relay-wine-check: $deltas events through the Windows relay, $pauses pauses between them"
