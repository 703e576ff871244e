#!/usr/bin/env bash
# Start-up and bridge benchmarks of the window shell, under one Xvfb and one
# session bus: exec -> first answered invoke and peak memory side by side
# with Debian's MiniBrowser on the same index.html, then the bridge round trip.
# It measures the build it is given as it is: nothing is rebuilt first.
# Usage: bench/startup/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
for f in "$build/src/shell/tarvix-studio" "$build/bench/startup/bench_bridge" "$build/CMakeCache.txt"; do
  if [ ! -e "$f" ]; then
    echo "bench/startup/run.sh: $f is missing; build it first" \
      "(cmake --build $build --target tarvix-studio bench_bridge)" >&2
    exit 2
  fi
done
dist=$(sed -n 's/^TARVIX_DIST_DIR:PATH=//p' "$build/CMakeCache.txt")
home=$(mktemp -d)
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
export HOME=$home XDG_DATA_HOME=$home/data GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
exec "$root/tests/shell_e2e/with_display.sh" bash -c '
  set -e
  echo "== start-up ($3 rounds) =="
  python3 "$1/startup.py" --binary "$2/src/shell/tarvix-studio" --dist "$4" --rounds "$3"
  echo
  echo "== bridge round trip (page -> native -> page) =="
  "$2/bench/startup/bench_bridge" 60 2>/dev/null
' bench "$here" "$build" "$rounds" "$dist" 2>&1 | grep -v -e "^dbus-daemon" -e "SpiRegistry"
