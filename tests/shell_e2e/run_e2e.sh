#!/usr/bin/env bash
# Runs the in-process end-to-end tests of the window shell under their own
# Xvfb and session bus, with a private home and data folder.
set -euo pipefail
bin=$1; shift
artifacts=$1; shift
home=$(mktemp -d)
# WebKit's helper processes may still be writing caches for a moment after
# the program ends: leftovers in the temporary home are not a failure.
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory GTK_THEME=Adwaita NO_AT_BRIDGE=1
export TARVIX_ARTIFACTS=$artifacts
export LANG=C.UTF-8
unset LC_ALL LC_NUMERIC LC_CTYPE
unset GTK_USE_PORTAL
"$(dirname "$0")/with_display.sh" "$bin" "$@"
