#!/usr/bin/env bash
# Runs the "show in folder" tests on a private session bus with a private
# home, config and data folder.
#   run_show_in_folder.sh handler|none BINARY
# "handler" registers a handler for folders (it writes each address it is
# given to $TARVIX_OPENED_LOG) and runs the cases with a file manager and
# without one; "none" runs the case with neither.
set -euo pipefail
mode=$1; shift
bin=$1; shift
source "$(dirname "$0")/private_home.sh"
mkdir -p "$XDG_DATA_HOME/applications"
case $mode in
  handler)
    export TARVIX_OPENED_LOG=$home/opened.log
    printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$TARVIX_OPENED_LOG" > "$home/record-open.sh"
    chmod 755 "$home/record-open.sh"
    printf '[Desktop Entry]\nType=Application\nName=Test folders\nExec=%s %%u\nNoDisplay=true\nMimeType=inode/directory;\n' \
      "$home/record-open.sh" > "$XDG_DATA_HOME/applications/tarvix-test-folders.desktop"
    printf '[Default Applications]\ninode/directory=tarvix-test-folders.desktop\n' > "$XDG_CONFIG_HOME/mimeapps.list"
    filter='ShowInFolder.TheFileManager*:ShowInFolder.WithoutAFileManager*' ;;
  none) unset TARVIX_OPENED_LOG; filter='ShowInFolder.WithNeither*' ;;
  *) echo "mode must be handler or none" >&2; exit 2 ;;
esac
dbus-run-session -- "$bin" --gtest_filter="$filter" "$@"
