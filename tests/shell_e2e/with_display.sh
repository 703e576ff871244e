#!/usr/bin/env bash
# Runs a command under a private Xvfb and a private session bus.
#   with_display.sh CMD [ARGS...]
# Xvfb picks a free display itself (-displayfd), so display tests can run in
# parallel without racing for a display number (xvfb-run -a can).
set -euo pipefail
dir=$(mktemp -d)
Xvfb -displayfd 9 -screen 0 1280x900x24 -nolisten tcp -noreset 9>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 1 500); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$dir/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.02
done
[ -s "$dir/display" ] || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -1 "$dir/display")"
unset WAYLAND_DISPLAY
set +e
dbus-run-session -- "$@"
status=$?
set -e
exit $status
