#!/usr/bin/env bash
# Runs the studio window's end-to-end tests under their own Xvfb and session
# bus, with a private home, data, config and cache folder.
set -euo pipefail
bin=$1; shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory GTK_THEME=Adwaita NO_AT_BRIDGE=1
unset GTK_USE_PORTAL TARVIX_STUDIO_URL BROWSER
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$bin" "$@"
