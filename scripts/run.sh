#!/usr/bin/env bash
# Installs everything, builds, and starts Tolvek.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
if [ -x build/bin/tolvek ] && [ -n "${DISPLAY:-}" ]; then
  exec build/bin/tolvek "$@"
fi
# Without the desktop application (or without a display) the engine answers for itself.
build/bin/tolvek-core version
