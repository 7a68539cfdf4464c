#!/usr/bin/env bash
# Installs what is missing, builds, and runs Corvane Connect against the local stand-in
# of the service. Without a display it runs the program under Xvfb; without a session
# bus it gives it a private one.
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

build/bin/corvane-dev-service --port 0 --port-file "$run_dir/service.port" --interval 2 >/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$run_dir/service.port" ] && break; sleep 0.1; done
[ -s "$run_dir/service.port" ] || { echo "the stand-in service did not start"; exit 1; }
service="http://127.0.0.1:$(head -1 "$run_dir/service.port")"

wrap=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the window under Xvfb, where it cannot be seen."
  wrap+=(xvfb-run -a -s "-screen 0 1280x1024x24")
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  echo "No session bus: giving the program a private one (dbus-run-session)."
  wrap+=(dbus-run-session --)
fi

cat <<INFO
Stand-in service (site and API host): $service
  The link button opens $service/device?code=... in the browser, where Approve links
  the account; without a browser:  curl -X POST $service/__dev/approve
  Balance and keys:                $service/dashboard
Starting Corvane Connect. Close its window (with no tool connected) or press Ctrl-C to stop.
INFO

# In the background, so that a stop signal reaches the clean-up at once.
CORVANE_CONNECT_SITE=$service CORVANE_CONNECT_API=$service \
  "${wrap[@]}" build/bin/corvane-connect "$@" &
app=$!
pids+=("$app")
set +e
wait "$app"
rc=$?
set -e
exit "$rc"
