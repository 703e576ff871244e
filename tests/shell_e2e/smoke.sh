#!/usr/bin/env bash
# Smoke run of the installed program under Xvfb: installs the app component
# into a temporary prefix, starts it, and checks its window "Tarvix Studio"
# (default 1040x720, minimum 520x560), that a second start on the same
# desktop hands over to the first and ends, that a start which cannot reach
# the desktop's bus is refused by the data folder's lock, and that its log
# lines have the program's layout.
# Usage: smoke.sh BUILD_DIR  (re-runs itself under its own Xvfb and session bus)
set -euo pipefail
build=$1
if [ -z "${SMOKE_INNER:-}" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp" 2>/dev/null || true' EXIT
  cmake --install "$build" --prefix "$tmp/prefix" --component app >/dev/null
  export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache
  export XDG_RUNTIME_DIR=$tmp/run GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 SMOKE_INNER=1 SMOKE_TMP=$tmp
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  "$(dirname "$0")/with_display.sh" bash "$0" "$build"
  exit $?
fi

tmp=$SMOKE_TMP
bin=$tmp/prefix/bin/tarvix-studio
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$bin" ] || fail "the install has no bin/tarvix-studio"
[ -f "$tmp/prefix/share/applications/com.tarvix.uploader.desktop" ] || fail "the install has no .desktop file"

export TARVIX_LOG=info,lumbra_uploader_lib::shell=debug TARVIX_LOG_STYLE=never
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
"$bin" 2>"$tmp/first.log" & pids+=($!)

# Windows of our processes that have the declared size, by _NET_WM_PID.
windows_of() {
  xwininfo -root -tree | awk '/"Tarvix Studio"/ && / 1040x720\+/ {print $1}' | while read -r id; do
    pid=$(xprop -id "$id" _NET_WM_PID 2>/dev/null | awk '{print $3}')
    if [ "$pid" = "$1" ]; then echo "$id"; fi
  done
  return 0
}
deadline=$((SECONDS + 60))
for p in "${pids[@]}"; do
  until [ -n "$(windows_of "$p")" ]; do
    kill -0 "$p" 2>/dev/null || { cat "$tmp"/*.log >&2; fail "process $p ended early"; }
    [ $SECONDS -lt $deadline ] || { xwininfo -root -tree >&2; fail "no window 'Tarvix Studio' of process $p"; }
    sleep 0.2
  done
  id=$(windows_of "$p" | head -1)
  xprop -id "$id" WM_NAME | grep -q '= "Tarvix Studio"$' || fail "window title of $p"
  xprop -id "$id" WM_NORMAL_HINTS | grep -q 'program specified minimum size: 520 by 560' \
    || { xprop -id "$id" WM_NORMAL_HINTS >&2; fail "minimum size of $p"; }
  echo "process $p: window $id 'Tarvix Studio'"
done

# A second start on the same desktop hands over to the running one and ends;
# the first keeps its one window.
set +e
timeout 60 "$bin" 2>"$tmp/second.log"
status=$?
set -e
[ $status -eq 0 ] || { cat "$tmp/second.log" >&2; fail "a second start ended with status $status"; }
kill -0 "${pids[0]}" 2>/dev/null || fail "the first process ended when a second start handed over"
[ "$(windows_of "${pids[0]}" | wc -l)" -eq 1 ] || fail "the first process has more than one window"

# Starts that cannot reach the desktop's bus are their own instance: on the
# same data folder the folder's lock refuses them with the fatal report.
nobus="unix:path=$tmp/no-such-bus"
set +e
DBUS_SESSION_BUS_ADDRESS=$nobus timeout 60 "$bin" 2>"$tmp/locked.log"
status=$?
set -e
[ $status -ne 0 ] && [ $status -ne 124 ] || fail "a second instance on one data folder gave status $status"
grep -q '^error while running Lumbra Uploader: setup failed: Tarvix Studio is already running with the data folder ' \
  "$tmp/locked.log" || { cat "$tmp/locked.log" >&2; fail "no refusal of a second instance on one data folder"; }

# Started with standard error closed, as from a launcher without a console:
# log lines go nowhere, never into the display connection or a file that
# took the number of standard error.
DBUS_SESSION_BUS_ADDRESS=$nobus XDG_DATA_HOME=$tmp/home/data-closed TARVIX_LOG=debug "$bin" 2>&- & pids+=($!)
p=${pids[1]}
deadline=$((SECONDS + 60))
until [ -n "$(windows_of "$p")" ]; do
  kill -0 "$p" 2>/dev/null || fail "a start without standard error ended early"
  [ $SECONDS -lt $deadline ] || fail "no window of the start without standard error"
  sleep 0.2
done
err=$(readlink "/proc/$p/fd/2" || true)
[ "$err" = /dev/null ] || fail "a start without standard error logs into $err"

# Log layout: every record line, and at least the window line of each start.
layout='^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_]+(::[a-z_]+)*\] '
for log in "$tmp/first.log"; do
  grep -Eq "${layout}window main opens tarvix://localhost/index.html$" "$log" || { cat "$log" >&2; fail "no window line in $log"; }
  bad=$(grep -E '^\[[0-9]{4}-' "$log" | grep -Ev "$layout" || true)
  [ -z "$bad" ] || fail "log lines out of layout: $bad"
  ! grep -q $'\e\[' "$log" || fail "colour codes with TARVIX_LOG_STYLE=never"
done
# A start whose setup step cannot create the private data folder ends at once
# with the fatal report and a failure status.
touch "$tmp/not-a-folder"
set +e
DBUS_SESSION_BUS_ADDRESS=$nobus XDG_DATA_HOME=$tmp/not-a-folder timeout 60 "$bin" 2>"$tmp/fatal.log"
status=$?
set -e
[ $status -ne 0 ] && [ $status -ne 124 ] || fail "a failed setup step gave status $status"
grep -q '^error while running Lumbra Uploader: setup failed: ' "$tmp/fatal.log" || { cat "$tmp/fatal.log" >&2; fail "no fatal report of the setup step"; }
echo "fatal setup report: $(grep '^error while running' "$tmp/fatal.log")"

echo "smoke: one instance per desktop and data folder, window and log lines as expected"
