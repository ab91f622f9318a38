#!/usr/bin/env bash
# smoke.sh TOLVEK SCREENSHOT_DIR   (run inside xvfb-session.sh)
# Starts the application on a new library (which opens onboarding), marks onboarding done,
# starts it again and checks the configured windows (all exist, only the main window
# shown, at least 960x600), takes a screenshot of the main window, and stops it.
set -euo pipefail
binary=$1
shots=$2
mkdir -p "$shots"
log=$(mktemp)
# shellcheck source=app/tests/x-windows.sh
. "$(dirname "$0")/x-windows.sh"
start_app() {
  "$binary" 2>"$log" &
  app=$!
}
start_app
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
  for id in $(tolvek_windows); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"" || continue
    if [ "${2:-}" = visible ] && ! xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'; then continue; fi
    echo "$id"
    return
  done
}

# The first window shown, waited for by time, not by rounds: WebKit starts slowly on a
# loaded machine.
wait_for_visible() {
  local id="" deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    id=$(window_with_role "$1" visible)
    [ -n "$id" ] && break
    kill -0 "$app" 2>/dev/null || fail "tolvek ended early"
    sleep 0.1
  done
  echo "$id"
}

# A new library starts with onboarding; once it is done the main window comes first.
[ -n "$(wait_for_visible onboarding)" ] || fail "a new library did not open onboarding"
[ -z "$(window_with_role main visible)" ] || fail "the main window shows beside onboarding"
kill -TERM "$app"
wait "$app" || fail "exit status $? after SIGTERM during onboarding"
python3 - "$XDG_DATA_HOME/dev.tolvek.app/tolvek.db" <<'PY'
import sqlite3, sys
with sqlite3.connect(sys.argv[1], timeout=30) as db:
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')")
PY
start_app
main=$(wait_for_visible main)
[ -n "$main" ] || fail "the main window was not shown"

# The other windows follow once the main window's page has settled.
for label in main prompt popover widget onboarding; do
  deadline=$((SECONDS + 60))
  while [ -z "$(window_with_role "$label")" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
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
