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
home=$(mktemp -d)
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=C.UTF-8
unset LC_ALL GTK_USE_PORTAL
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
