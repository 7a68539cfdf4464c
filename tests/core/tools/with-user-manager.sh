#!/bin/bash
# Runs a command as a scratch user of its own, next to a real systemd user manager
# for that user, the way a login session has one: the manager's bus at
# /run/user/UID/bus, its environment.d generators, restarts as new logins.
#
#   with-user-manager.sh COMMAND...
#
# The command runs as the scratch user in a private mount namespace with
# CORVANE_USER_MANAGER set to this script; "$CORVANE_USER_MANAGER start CONFIG_DIR"
# (re)starts the manager with XDG_CONFIG_HOME=CONFIG_DIR, "... stop" ends it.
# Everything made here (the user, its runtime folder, its cgroup folders, the mount,
# every process of the user) is taken down again on the way out, whatever happened.
# Exits 77, with the reason, where this machine cannot run a user manager.
set -u

here=$(readlink -f "$0")
manager_bin=/lib/systemd/systemd

skip() {
  echo "skipped: $*"
  exit 77
}

# --- inside: the scratch user's side ------------------------------------------------
if [ "${1:-}" = start ] || [ "${1:-}" = stop ]; then
  : "${CORVANE_UM_DIR:?}" "${CORVANE_UM_UID:?}"
  pidfile="$CORVANE_UM_DIR/manager.pid"
  if [ -s "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
    : >"$pidfile"
  fi
  [ "$1" = stop ] && exit 0
  config=${2:?config folder}
  runtime=/run/user/$CORVANE_UM_UID
  rm -f "$runtime/bus"
  # A login's manager: a bare environment, and its log kept beside the rest.
  env -i HOME="$CORVANE_UM_DIR/home" USER="$CORVANE_UM_USER" LOGNAME="$CORVANE_UM_USER" \
    XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$config" PATH=/usr/bin:/bin \
    "$manager_bin" --user --log-target=console --log-level=notice \
    </dev/null >>"$CORVANE_UM_DIR/manager.log" 2>&1 &
  echo $! >"$pidfile"
  # Ready once the manager answers on its bus (which starts the bus itself).
  for _ in $(seq 200); do
    if DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" timeout 2 gdbus call --session \
      --dest org.freedesktop.systemd1 --object-path /org/freedesktop/systemd1 \
      --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
      exit 0
    fi
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.05
  done
  echo "the user manager did not come up; its log:" >&2
  tail -n 20 "$CORVANE_UM_DIR/manager.log" >&2
  exit 1
fi

# --- inside the private mount namespace, still root ---------------------------------
if [ "${1:-}" = --namespace ]; then
  shift
  # An empty system/ in /run/systemd is how the manager tells that the machine was
  # booted with systemd; this one is seen only in this namespace. It lies on a roomy
  # file system: the manager refuses a reload with less than 16 MiB free there.
  mkdir -p "$CORVANE_UM_DIR/run-systemd/system"
  mount --bind "$CORVANE_UM_DIR/run-systemd" /run/systemd || skip "cannot bind over /run/systemd"
  for h in systemd unified; do
    echo $$ >"/sys/fs/cgroup/$h/user.slice/user-$CORVANE_UM_UID.slice/user@$CORVANE_UM_UID.service/cgroup.procs" ||
      skip "cannot move into the user's cgroup"
  done
  cd "$CORVANE_UM_DIR/home" || exit 1
  # A first start tells whether this machine can run one at all.
  setpriv --reuid "$CORVANE_UM_UID" --regid "$CORVANE_UM_GID" --init-groups \
    env CORVANE_UM_DIR="$CORVANE_UM_DIR" CORVANE_UM_UID="$CORVANE_UM_UID" \
    CORVANE_UM_USER="$CORVANE_UM_USER" "$here" start "$CORVANE_UM_DIR/home/.config" ||
    skip "this machine cannot start a systemd user manager"
  setpriv --reuid "$CORVANE_UM_UID" --regid "$CORVANE_UM_GID" --init-groups \
    env CORVANE_UM_DIR="$CORVANE_UM_DIR" CORVANE_UM_UID="$CORVANE_UM_UID" \
    CORVANE_UM_USER="$CORVANE_UM_USER" "$here" stop
  status=0
  setpriv --reuid "$CORVANE_UM_UID" --regid "$CORVANE_UM_GID" --init-groups \
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$CORVANE_UM_DIR/home" USER="$CORVANE_UM_USER" XDG_RUNTIME_DIR="/run/user/$CORVANE_UM_UID" \
    TMPDIR="$CORVANE_UM_DIR/tmp" CORVANE_USER_MANAGER="$here" CORVANE_UM_DIR="$CORVANE_UM_DIR" \
    CORVANE_UM_UID="$CORVANE_UM_UID" CORVANE_UM_USER="$CORVANE_UM_USER" "$@" || status=$?
  setpriv --reuid "$CORVANE_UM_UID" --regid "$CORVANE_UM_GID" --init-groups \
    env CORVANE_UM_DIR="$CORVANE_UM_DIR" CORVANE_UM_UID="$CORVANE_UM_UID" \
    CORVANE_UM_USER="$CORVANE_UM_USER" "$here" stop
  exit $status
fi

# --- outside: root sets up and takes down ------------------------------------------
[ $# -gt 0 ] || { echo "usage: $0 COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "a user manager for a scratch user needs root"
[ -x "$manager_bin" ] || skip "no $manager_bin"
[ -f /usr/lib/systemd/user/dbus.socket ] || skip "no user bus (dbus-user-session)"
for tool in unshare setpriv useradd userdel gdbus mount; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool"
done
for h in systemd unified; do
  [ -d "/sys/fs/cgroup/$h" ] || skip "no /sys/fs/cgroup/$h"
done

# Names of this run alone, so that two runs side by side never meet.
user="corvum$$"
gid=
dir=$(mktemp -d /var/tmp/corvane-user-manager.XXXXXX) || skip "no scratch folder"
uid=
cgroups=()

teardown() {
  trap - EXIT INT TERM
  # Every process still in the user's cgroups or running as the user, by its pid.
  local pids=() p
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] || continue
    while read -r p; do pids+=("$p"); done < <(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
  done
  if [ -n "$uid" ]; then
    while read -r p; do pids+=("$p"); done < <(ps -o pid= -u "$uid" 2>/dev/null)
  fi
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for _ in $(seq 100); do
    local left=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
    ((left)) || break
    sleep 0.05
  done
  # The cgroup folders, the deepest first (the manager makes its own below ours).
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  if [ -n "${marker:-}" ]; then
    flock 9
    if [ -s "$marker" ] && ! ls -d /sys/fs/cgroup/*/user.slice/user-*.slice >/dev/null 2>&1; then
      while read -r cg; do rmdir "$cg" 2>/dev/null; done <"$marker"
      rm -f "$marker"
    fi
    flock -u 9
  fi
  [ -n "$uid" ] && rm -rf "/run/user/$uid"
  userdel "$user" >/dev/null 2>&1
  rm -rf "$dir"
}
trap teardown EXIT
trap 'exit 130' INT TERM

useradd --system --no-create-home --home-dir "$dir/home" --shell /usr/sbin/nologin --user-group "$user" ||
  skip "cannot add a scratch user"
uid=$(id -u "$user")
gid=$(id -g "$user")
mkdir -p "$dir/home/.config" "$dir/tmp"
chown -R "$user:$user" "$dir/home" "$dir/tmp"
chmod 0755 "$dir"
install -d -m 0700 -o "$user" -g "$user" "/run/user/$uid" || skip "cannot make /run/user/$uid"
# user.slice is shared with any other run beside this one: the last run out removes it
# when one of them made it, under a lock that they all take.
lock=/run/lock/corvane-user-manager.lock
marker=/run/lock/corvane-user-manager.made
exec 9>"$lock" || skip "cannot take $lock"
flock 9
for h in systemd unified; do
  base=/sys/fs/cgroup/$h/user.slice
  if [ ! -d "$base" ] && mkdir "$base" 2>/dev/null; then echo "$base" >>"$marker"; fi
  [ -d "$base" ] || { flock -u 9; skip "cannot make cgroup folders under /sys/fs/cgroup/$h"; }
  slice=$base/user-$uid.slice
  mkdir "$slice" || { flock -u 9; skip "cannot make $slice"; }
  cgroups+=("$slice")
  mkdir "$slice/user@$uid.service" || { flock -u 9; skip "cannot make the user's cgroup"; }
  chown -R "$user:$user" "$slice/user@$uid.service"
done
flock -u 9
touch "$dir/manager.log" "$dir/manager.pid"
chown "$user:$user" "$dir/manager.log" "$dir/manager.pid"

CORVANE_UM_DIR="$dir" CORVANE_UM_UID="$uid" CORVANE_UM_GID="$gid" CORVANE_UM_USER="$user" \
  unshare --mount --propagation private "$here" --namespace "$@" 9>&-
status=$?
if [ $status -ne 0 ] && [ $status -ne 77 ] && [ -s "$dir/manager.log" ]; then
  echo "--- the user manager's log:"
  tail -n 40 "$dir/manager.log"
fi
exit $status
