#!/bin/sh
# Runs a command against a private Secret Service: a session bus of its own and a
# gnome-keyring daemon whose throwaway login keyring lives in a temporary home that
# is removed afterwards. The user's own keyring and bus are never touched.
# Exits 77 (skipped) when dbus-run-session or gnome-keyring-daemon is missing.
set -eu
command -v dbus-run-session >/dev/null 2>&1 || { echo "no dbus-run-session"; exit 77; }
command -v gnome-keyring-daemon >/dev/null 2>&1 || { echo "no gnome-keyring-daemon"; exit 77; }

home=$(mktemp -d "${TMPDIR:-/tmp}/corvane-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Nothing may open a window or reach the desktop's own bus.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# --unlock creates the login keyring with the password read from stdin; an empty one
# creates no keyring, so the throwaway keyring gets a fixed dummy password.
dbus-run-session -- sh -c '
  printf "corvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  CORVANE_TEST_KEYRING=1 "$@"' sh "$@"
