#!/usr/bin/env bash
# Runs the page's tests: the pure functions under node's test runner, then the
# page itself in Chromium against a fake bridge. Screenshots go to tests/ui/out/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -d node_modules/playwright-core ] || [ ! -f ui/logos.js ] || [ ! -f ui/fonts/MILanProVF-Mikhak.woff2 ]; then
  bash scripts/setup-npm.sh
fi

exec node --test --test-reporter=spec --test-concurrency=1 \
  tests/ui/unit.test.js tests/ui/page.test.js tests/ui/screens.test.js < /dev/null
