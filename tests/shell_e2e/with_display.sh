#!/usr/bin/env bash
# Runs a command under a private Xvfb and a private session bus.
#   with_display.sh CMD [ARGS...]
# The screen is 1280x900 unless TEST_SCREEN gives another (WxHxDEPTH).
# Xvfb picks a free display itself (-displayfd), so display tests can run in
# parallel without racing for a display number (xvfb-run -a can).
set -euo pipefail
dir=$(mktemp -d)
Xvfb -displayfd 9 -screen 0 "${TEST_SCREEN:-1280x900x24}" -nolisten tcp -noreset 9>"$dir/display" 2>"$dir/xvfb.log" &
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
# Xvfb has no GPU, so the web engine would paint through Mesa's software
# GL, whose painting threads now and then end the page's web process with a
# segmentation fault in swrast_dri.so (seen in the kernel log on busy runs).
# The engine's own CPU painting draws the same page without them.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
set +e
dbus-run-session -- "$@"
status=$?
set -e
exit $status
