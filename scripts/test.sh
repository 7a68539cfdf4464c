#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux build,
# the sanitizer build of the core tests, the Windows build under wine, the page, and
# the real program in its window.
# Ends with one line "N passed, N failed" over all of them.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh || { echo "set-up failed"; echo "0 passed, 1 failed"; exit 1; }

jobs=${CORVANE_JOBS:-$(nproc)}
passed=0
failed=0
skipped=0
broken=()
results="$root/build/test-results"
mkdir -p "$results"

# Adds the counts of a ctest JUnit file to the totals.
count_junit() {
  local f=$1 head t fl sk
  [ -f "$f" ] || return 1
  # The testsuite element's attributes stand on lines of their own before the first case.
  head=$(sed -n '1,/<testcase/p' "$f")
  t=$(grep -oE '\btests="[0-9]+"' <<<"$head" | grep -oE '[0-9]+' | head -1)
  fl=$(grep -oE '\bfailures="[0-9]+"' <<<"$head" | grep -oE '[0-9]+' | head -1)
  sk=$(grep -oE '\bskipped="[0-9]+"' <<<"$head" | grep -oE '[0-9]+' | head -1)
  passed=$((passed + ${t:-0} - ${fl:-0} - ${sk:-0}))
  failed=$((failed + ${fl:-0}))
  skipped=$((skipped + ${sk:-0}))
}

run_ctest() {
  local name=$1 dir=$2
  shift 2
  if ctest --test-dir "$dir" --output-on-failure --output-junit "$results/$name.xml" "$@"; then
    count_junit "$results/$name.xml"
  else
    count_junit "$results/$name.xml" || failed=$((failed + 1))
    broken+=("$name")
  fi
}

build() {
  local name=$1 dir=$2
  shift 2
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  echo "=== build: $name"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$results/$name-configure.log" 2>&1; then
    cat "$results/$name-configure.log"
    return 1
  fi
  local t=()
  for x in "${targets[@]}"; do t+=(--target "$x"); done
  cmake --build "$dir" -j "$jobs" "${t[@]}"
}

# 1. Linux: everything, and every test.
if build linux build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  echo "=== test: linux"
  run_ctest linux build
else
  broken+=("linux build"); failed=$((failed + 1))
fi

# 2. The core and network tests again with AddressSanitizer and UBSan.
asan_targets=(corvane_shared_tests corvane_state_tests corvane_tools_tests corvane_platform_tests
              corvane_relay_tests corvane_service_tests corvane_app_tests
              corvane_session_manager_tests)
if build sanitize build-asan "${asan_targets[@]}" -- -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON; then
  echo "=== test: sanitize"
  UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest sanitize build-asan -E "_NOT_BUILT$"
else
  broken+=("sanitize build"); failed=$((failed + 1))
fi

# 3. Windows: cross-built with mingw-w64, tests under wine with a private prefix.
if build windows build-win -- -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release; then
  echo "=== test: windows (wine)"
  run_ctest windows build-win
else
  broken+=("windows build"); failed=$((failed + 1))
fi

# 3b. A real client's streamed request through the Windows relay: corvane-relay.exe under
#     wine, the Linux stand-in service as its upstream, curl on Linux.
if [ -x build/bin/corvane-dev-service ] && [ -f build-win/bin/corvane-relay.exe ]; then
  echo "=== test: relay under wine, streamed through to curl"
  if bash scripts/relay-wine-check.sh build build-win; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    broken+=("relay-wine-check")
  fi
fi

# 4. The web page: node's test runner and Chromium.
if [ -x scripts/test-ui.sh ]; then
  echo "=== test: ui"
  ui_log="$results/ui.log"
  scripts/test-ui.sh 2>&1 | tee "$ui_log"
  ui_rc=${PIPESTATUS[0]}
  p=$(grep -aoE '^(# |ℹ )pass [0-9]+' "$ui_log" | grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
  f=$(grep -aoE '^(# |ℹ )fail [0-9]+' "$ui_log" | grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$ui_rc" != 0 ]; then
    broken+=("ui")
    [ "${f:-0}" = 0 ] && failed=$((failed + 1))
  fi
fi

# 5. The real program in its window, driven through WebKitGTK's WebDriver under Xvfb;
#    each test starts its own private session bus, dev service and temporary home.
if [ -x build/bin/corvane-connect ]; then
  echo "=== test: e2e"
  e2e_log="$results/e2e.log"
  e2e_files=(tests/e2e/*.test.js)
  for f in tests/*/*.e2e.test.js; do [ -f "$f" ] && e2e_files+=("$f"); done
  timeout -k 10 900 xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    node --test --test-reporter=spec --test-concurrency=1 --test-timeout=300000 \
    "${e2e_files[@]}" < /dev/null 2>&1 | tee "$e2e_log"
  e2e_rc=${PIPESTATUS[0]}
  p=$(grep -aoE '^(# |ℹ )pass [0-9]+' "$e2e_log" | grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
  f=$(grep -aoE '^(# |ℹ )fail [0-9]+' "$e2e_log" | grep -oE '[0-9]+' | awk '{s+=$1} END {print s+0}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$e2e_rc" != 0 ]; then
    broken+=("e2e")
    [ "${f:-0}" = 0 ] && failed=$((failed + 1))
  fi
fi

echo
if ((${#broken[@]})); then echo "failing: ${broken[*]}"; fi
if ((skipped)); then echo "$skipped skipped"; fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ ${#broken[@]} = 0 ]
