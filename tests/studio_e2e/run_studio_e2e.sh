#!/usr/bin/env bash
# Runs the studio window's end-to-end tests under their own Xvfb and session
# bus, with a private home, data, config and cache folder.
set -euo pipefail
bin=$1; shift
source "$(dirname "$0")/../shell_e2e/private_home.sh"
export GTK_THEME=Adwaita
unset TARVIX_STUDIO_URL BROWSER
TEST_SCREEN=1600x1000x24 "$(dirname "$0")/../shell_e2e/with_display.sh" "$bin" "$@"
