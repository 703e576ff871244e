#!/usr/bin/env bash
# Builds everything (front end, libraries, app, tests) into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ -f web/package.json ]; then
  (cd web && { [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run build)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)"
