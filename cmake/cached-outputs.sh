#!/usr/bin/env bash
# cached-outputs.sh NAME INPUT... -- OUTPUT... -- COMMAND [ARGS...]
# Runs a build step whose outputs follow from its inputs alone, or copies the outputs an
# earlier run with the same inputs kept: the generators' programs and data files are the
# inputs, so another build tree or a fresh clone of the same sources skips the step. An
# output may be a file or a folder. NAME stands for the command's arguments: a step whose
# arguments change takes another name. The kept outputs live under
# $XDG_CACHE_HOME/tolvek/generated (or TOLVEK_GENERATED_CACHE); a failure to keep them never
# fails the build.
set -euo pipefail
name=$1
shift
inputs=()
while [ "$1" != -- ]; do
  inputs+=("$1")
  shift
done
shift
outputs=()
while [ "$1" != -- ]; do
  outputs+=("$1")
  shift
done
shift

root=${TOLVEK_GENERATED_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/tolvek/generated}
key=$({
  printf '%s\n' "$name" "${#outputs[@]}"
  for output in "${outputs[@]}"; do basename "$output"; done
  for input in "${inputs[@]}"; do sha256sum <"$input"; done
} | sha256sum | cut -c1-40)
entry=$root/$name-$key

copy_out() { # FROM TO
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  cp -R "$1" "$2"
}

if [ -f "$entry/complete" ]; then
  for i in "${!outputs[@]}"; do copy_out "$entry/$i" "${outputs[$i]}"; done
  touch "$entry" 2>/dev/null || true
  exit 0
fi

for output in "${outputs[@]}"; do mkdir -p "$(dirname "$output")"; done
"$@"

keep() {
  mkdir -p "$root"
  local staging
  staging=$(mktemp -d "$root/.staging.XXXXXX")
  for i in "${!outputs[@]}"; do cp -R "${outputs[$i]}" "$staging/$i" || { rm -rf "$staging"; return 1; }; done
  touch "$staging/complete"
  # Another tree may have kept the same outputs meanwhile: theirs stay.
  mv -T "$staging" "$entry" 2>/dev/null || rm -rf "$staging"
  # Entries nobody has used for a month go.
  find "$root" -mindepth 1 -maxdepth 1 -name "$name-*" -type d -mtime +30 -exec rm -rf {} + 2>/dev/null || true
}
keep 2>/dev/null || true
