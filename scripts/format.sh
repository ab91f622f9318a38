#!/usr/bin/env bash
# Formats every C++ source of the tree in place with the style in .clang-format.
# With --check it changes nothing: it lists the files whose formatting differs and exits
# non-zero when there are any (scripts/check-format.sh runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
if [ "${1:-}" = "--check" ]; then check=true; shift; fi
if [ $# -gt 0 ]; then
  echo "usage: scripts/format.sh [--check]" >&2
  exit 2
fi

# Another release of clang-format lays some constructs out differently; CLANG_FORMAT names
# the one to use when the default is not Debian's.
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "$formatter not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# The tree's C++ sources: the files git tracks or would track (new files not yet added
# included), or every source outside the page toolchain's packages when this is not a git
# checkout.
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp'
  else
    find . -path '*/node_modules' -prune -o -path './build*' -prune -o -type f \
      \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \) -printf '%P\0'
  fi
}

jobs=$(nproc)
if ! $check; then
  list_sources | xargs -0 -r -n 50 -P "$jobs" "$formatter" -i --style=file
  exit 0
fi

# --dry-run reports each place that would change as "<file>:<line>:<column>: warning: ...";
# one line per file is enough to say which files need formatting. Each batch writes its own
# report, so the lines of batches running side by side never mix.
REPORTS=$(mktemp -d)
trap 'rm -rf "$REPORTS"' EXIT
export REPORTS formatter
if ! list_sources | xargs -0 -r -n 50 -P "$jobs" sh -c \
  '"$formatter" --dry-run --style=file "$@" >"$(mktemp -p "$REPORTS")" 2>&1' _; then
  find "$REPORTS" -type f -exec cat {} + >&2
  exit 2
fi
unformatted=$(find "$REPORTS" -type f -exec cat {} + |
  sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "These C++ files are not formatted (scripts/format.sh formats them):" >&2
  echo "$unformatted" >&2
  exit 1
fi
