#!/usr/bin/env bash
# smoke.sh TOLVEK SCREENSHOT_DIR   (run inside xvfb-session.sh)
# Starts the application, checks the configured windows (all exist, only the main window
# shown, at least 960x600), takes a screenshot of the main window, and stops it.
set -euo pipefail
binary=$1
shots=$2
mkdir -p "$shots"
log=$(mktemp)
"$binary" 2>"$log" &
app=$!
fail() {
  echo "FAILED: $*"
  echo "--- tolvek's standard error:"
  cat "$log"
  kill "$app" 2>/dev/null || true
  exit 1
}

# The X window of the application whose role is $1 (the window's label); with a second
# argument "visible", only when it is mapped.
window_with_role() {
  local id
  for id in $(xdotool search --classname '^tolvek$' 2>/dev/null || true); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"" || continue
    if [ "${2:-}" = visible ] && ! xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then continue; fi
    echo "$id"
    return
  done
}

# The main page shows its window once it has rendered.
# Bounded by time, not by rounds: WebKit starts slowly on a loaded machine.
main=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  main=$(window_with_role main visible)
  [ -n "$main" ] && break
  kill -0 "$app" 2>/dev/null || fail "tolvek ended early"
  sleep 0.1
done
[ -n "$main" ] || fail "the main window was not shown"

for label in main prompt popover widget onboarding; do
  [ -n "$(window_with_role "$label")" ] || fail "window $label does not exist"
done
for label in prompt popover widget onboarding; do
  [ -z "$(window_with_role "$label" visible)" ] || fail "window $label is visible"
done
eval "$(xdotool getwindowgeometry --shell "$main")"
[ "$WIDTH" -ge 960 ] && [ "$HEIGHT" -ge 600 ] || fail "main window is ${WIDTH}x${HEIGHT}"
title=$(xdotool getwindowname "$main")
[ "$title" = "Tolvek" ] || fail "main window title is '$title'"

# WebKit paints shortly after the window maps: wait until the picture has content.
deadline=$((SECONDS + 30))
while [ $SECONDS -lt $deadline ]; do
  import -window "$main" "$shots/main.png"
  colours=$(convert "$shots/main.png" -format %k info:)
  [ "$colours" -gt 8 ] && break
  sleep 0.1
done
[ "$colours" -gt 8 ] || fail "the main window shows no page"
echo "main window ${WIDTH}x${HEIGHT}, $colours colours, screenshot $shots/main.png"

kill -TERM "$app"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "1 passed, 0 failed"
