#!/usr/bin/env bash
# Installs what is missing, builds, and runs what exists of the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/bin/corvane-connect ]; then
  exec build/bin/corvane-connect "$@"
fi
echo "The desktop application is not built yet; the core libraries and their tests are."
echo "Run the tests with: bash scripts/test.sh"
