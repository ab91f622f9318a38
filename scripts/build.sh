#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $1), passing further arguments to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# The page toolchain, from the committed lockfile; skipped when already installed from it
# (a second build directory does not reinstall it).
if [ -f app/ui/package-lock.json ] && ! [ app/ui/node_modules/.package-lock.json -nt app/ui/package-lock.json ]; then
  # Node trusts only its own certificate list unless told otherwise; the system store also
  # holds the certificate authorities this machine was set up with.
  (cd app/ui && NODE_OPTIONS=--use-openssl-ca npm ci --no-audit --no-fund --loglevel=error)
fi
# The model runtime's outside references (tests only), likewise; their install scripts are
# not run, so nothing is fetched beyond the locked packages.
if [ -f tools/reference/package-lock.json ] && ! [ tools/reference/node_modules/.package-lock.json -nt tools/reference/package-lock.json ]; then
  (cd tools/reference && NODE_OPTIONS=--use-openssl-ca npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir"
