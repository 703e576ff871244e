#!/usr/bin/env bash
# Runs the in-process end-to-end tests of the window shell under their own
# Xvfb and session bus, with a private home and data folder.
set -euo pipefail
bin=$1; shift
artifacts=$1; shift
source "$(dirname "$0")/private_home.sh"
export GTK_THEME=Adwaita TARVIX_ARTIFACTS=$artifacts
"$(dirname "$0")/with_display.sh" "$bin" "$@"
