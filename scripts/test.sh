#!/usr/bin/env bash
# Builds everything and runs every test suite: unit and integration tests
# through CTest (the display-bound ones under their own Xvfb), then the
# front end's unit tests, and the fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export GSETTINGS_BACKEND=memory
status=0
if [ -f web/package.json ]; then
  (cd web && npm test) || status=1
fi
# Unit tests in full parallel; the integration, display and benchmark suites
# start services, windows and worker threads of their own, so fewer at once
# keeps their time limits honest on a small machine.
jobs=$(nproc)
heavy=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
(cd build && ctest --output-on-failure -L unit -j"$jobs" --timeout 900) || status=1
(cd build && ctest --output-on-failure -LE unit -j"$heavy" --timeout 900) || status=1
# Every reader of outside input under libFuzzer, about 30 s each.
bash scripts/fuzz.sh || status=1
exit $status
