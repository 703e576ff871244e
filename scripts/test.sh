#!/usr/bin/env bash
# Builds everything and runs every test suite: unit and integration tests
# through CTest (the display-bound ones under their own Xvfb), then the
# front end's unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export GSETTINGS_BACKEND=memory
status=0
if [ -f web/package.json ]; then
  (cd web && npm test) || status=1
fi
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=1
exit $status
