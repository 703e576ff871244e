# Sourced by the display and bus test runners: a private home, data,
# config, cache and runtime folder for the run, removed when it ends, and
# the locale and settings the tests expect whatever the caller's are.
home=$(mktemp -d)
# WebKit's helper processes may still be writing caches for a moment after
# the program ends: leftovers in the temporary home are not a failure.
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 LANG=C.UTF-8
unset LC_ALL LC_NUMERIC LC_CTYPE GTK_USE_PORTAL
