#!/usr/bin/env bash
# Runs the page flows under their own Xvfb and session bus, with a private
# home, data, config and cache folder.
#   run_page_e2e.sh light|dark|tools|tools-dark BINARY ARTIFACTS_DIR [gtest args...]
# "light" runs the flows with the light GTK theme; "dark" runs the dark-mode
# snapshots in a process of its own under Adwaita:dark; "tools" and
# "tools-dark" do the same for Collect RAWs, Sort video and Video look.
set -euo pipefail
mode=$1; shift
bin=$1; shift
artifacts=$1; shift
home=$(mktemp -d)
# WebKit's helper processes may still be writing caches for a moment after
# the program ends: leftovers in the temporary home are not a failure.
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=C.UTF-8 TZ=Asia/Kolkata
export TARVIX_ARTIFACTS=$artifacts
unset LC_ALL LC_NUMERIC LC_CTYPE GTK_USE_PORTAL TARVIX_STUDIO_URL BROWSER
unset WEBKIT_INSPECTOR_SERVER WEBKIT_INSPECTOR_HTTP_SERVER
case $mode in
  light) export GTK_THEME=Adwaita; filter='PageFlows.*:BackupFlows.*' ;;
  dark) export GTK_THEME=Adwaita:dark; filter='DarkMode.*:BackupDark.*' ;;
  tools) export GTK_THEME=Adwaita; filter='RawsFlows.*:FootageFlows.*:LookFlows.*' ;;
  tools-dark) export GTK_THEME=Adwaita:dark; filter='RawsDark.*:FootageDark.*:LookDark.*' ;;
  *) echo "mode must be light, dark, tools or tools-dark" >&2; exit 2 ;;
esac
"$(dirname "$0")/../shell_e2e/with_display.sh" "$bin" --gtest_filter="$filter" "$@"
