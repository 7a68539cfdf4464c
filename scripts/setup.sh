#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the project.
# Idempotent: packages already present are not installed again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev libtomlplusplus-dev
  libsecret-1-dev gnome-keyring dbus
  systemd dbus-user-session libglib2.0-bin procps
  libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev webkit2gtk-driver librsvg2-bin
  libyaml-dev python3-yaml
  googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix wine64 icoutils curl
  xvfb xauth chromium
  libxtst-dev
  nginx wrk
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

command -v npm >/dev/null || { echo "npm is missing (it comes with Node.js)"; exit 1; }
if [ -x scripts/setup-npm.sh ]; then
  scripts/setup-npm.sh
fi
