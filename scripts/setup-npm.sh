#!/usr/bin/env bash
# Installs the page's npm packages (pinned by package-lock.json) and puts the
# assets that the page needs into ui/: the three font files and logos.js.
# Idempotent: npm ci runs only when node_modules is missing or older than the lock.
set -euo pipefail
cd "$(dirname "$0")/.."

stamp=node_modules/.package-lock.json
if [ ! -d node_modules ] || [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund
fi

copy_if_changed() {
  if [ ! -f "$2" ] || ! cmp -s "$1" "$2"; then
    cp "$1" "$2.tmp" && mv "$2.tmp" "$2"
  fi
}

mkdir -p ui/fonts
copy_if_changed node_modules/vazirmatn/fonts/webfonts/Vazirmatn-SemiBold.woff2 \
  ui/fonts/MILanProVF-Mikhak.woff2
jbm=node_modules/@fontsource-variable/jetbrains-mono/files
copy_if_changed "$jbm/jetbrains-mono-latin-wght-normal.woff2" ui/fonts/JetBrainsMono-latin.woff2
copy_if_changed "$jbm/jetbrains-mono-latin-ext-wght-normal.woff2" ui/fonts/JetBrainsMono-latin-ext.woff2

node ui/tools/gen-logos.js ui/logos.js
