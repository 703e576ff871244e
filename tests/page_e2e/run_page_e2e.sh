#!/usr/bin/env bash
# Runs the page flows under their own Xvfb and session bus, with a private
# home, data, config and cache folder.
#   run_page_e2e.sh light|dark|tools|tools-dark|refusals|refusals-dark|waiting|waiting-dark BINARY ARTIFACTS_DIR [gtest args...]
# "light" runs the flows with the light GTK theme; "dark" runs the dark-mode
# snapshots in a process of its own under Adwaita:dark; "tools" and
# "tools-dark" do the same for Collect RAWs, Sort video and Video look;
# "refusals" and "refusals-dark" for what the user sees when something is
# refused (refusals_test.cpp); "waiting" and "waiting-dark" for what the user is
# told while an upload waits on a drive that does not answer (waiting_test.cpp).
set -euo pipefail
mode=$1; shift
bin=$1; shift
artifacts=$1; shift
source "$(dirname "$0")/../shell_e2e/private_home.sh"
export TZ=Asia/Kolkata TARVIX_ARTIFACTS=$artifacts
unset TARVIX_STUDIO_URL BROWSER
unset WEBKIT_INSPECTOR_SERVER WEBKIT_INSPECTOR_HTTP_SERVER
case $mode in
  light) export GTK_THEME=Adwaita; filter='PageFlows.*:BackupFlows.*' ;;
  dark) export GTK_THEME=Adwaita:dark; filter='DarkMode.*:BackupDark.*' ;;
  tools) export GTK_THEME=Adwaita; filter='RawsFlows.*:FootageFlows.*:LookFlows.*' ;;
  tools-dark) export GTK_THEME=Adwaita:dark; filter='RawsDark.*:FootageDark.*:LookDark.*' ;;
  refusals) export GTK_THEME=Adwaita; filter='Refusals.*' ;;
  refusals-dark) export GTK_THEME=Adwaita:dark; filter='RefusalsDark.*' ;;
  waiting) export GTK_THEME=Adwaita PAGE_E2E_STALL_AFTER_MS=3000; filter='Waiting.*' ;;
  waiting-dark) export GTK_THEME=Adwaita:dark PAGE_E2E_STALL_AFTER_MS=3000; filter='WaitingDark.*' ;;
  *) echo "mode must be light, dark, tools, tools-dark, refusals, refusals-dark, waiting or waiting-dark" >&2; exit 2 ;;
esac
"$(dirname "$0")/../shell_e2e/with_display.sh" "$bin" --gtest_filter="$filter" "$@"
