#!/usr/bin/env bash
# Fails, listing the files, when a C++ source of the tree differs from what the style in
# .clang-format makes of it. scripts/format.sh applies the same style.
set -euo pipefail
exec "$(dirname "$0")/format.sh" --check
