#!/usr/bin/env bash
# Builds and starts Tarvix Studio.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/src/shell/tarvix-studio "$@"
