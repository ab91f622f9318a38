# Sourced by main-window-tour.sh and main-window-session.sh (both run inside
# xvfb-session.sh): seeds a library, starts the application, waits for its main window and
# for the first start's notes, and gives the helpers that drive the window.
# start_main_window TOLVEK SHOT_DIR THEME sets: app, main, data, log, shots, theme.

# shellcheck source=app/tests/x-windows.sh
. "$(dirname "${BASH_SOURCE[0]}")/x-windows.sh"

start_main_window() {
  local binary=$1
  shots=$2
  theme=$3
  mkdir -p "$shots"
  data="$XDG_DATA_HOME/dev.tolvek.app"
  mkdir -p "$data"
  rm -f "$data/tolvek.db"
  python3 "$(dirname "${BASH_SOURCE[0]}")/seed-library.py" "$data/tolvek.db" --long --theme "$theme"
  # The engine on the simulated sound system with a microphone and speakers and nothing
  # playing: capture is allowed and nothing starts a recording.
  cat >"$shots/sound.json" <<'SOUND'
{
  "devices": [
    { "uid": "usb-mic", "name": "USB Mic", "transport": "usb", "input": { "rate": 48000, "channels": 1 } },
    { "uid": "speakers", "name": "Speakers", "transport": "built-in", "output": { "rate": 48000, "channels": 2 } }
  ],
  "defaultInput": "usb-mic",
  "defaultOutput": "speakers"
}
SOUND
  export TOLVEK_AUDIO_BACKEND=sim TOLVEK_AUDIO_SIM="$shots/sound.json"
  log="$shots/tolvek-$theme.log"
  "$binary" 2>"$log" &
  app=$!
  trap 'kill "$app" 2>/dev/null || true' EXIT
  main=""
  # Bounded by time: WebKit starts slowly on a loaded machine.
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ] && [ -z "$main" ]; do
    main=$(window_with_role main || true)
    sleep 0.2
  done
  [ -n "$main" ] || { echo "FAILED: no main window"; cat "$log"; exit 1; }
  # The frame's title bar takes the screen's top 20 pixels: the window fits below it.
  # TOLVEK_TOUR_SIZE (e.g. 960x600, the smallest the window allows) sizes it otherwise.
  size=${TOLVEK_TOUR_SIZE:-1280x780}
  xdotool windowsize "$main" "${size%x*}" "${size#*x}" windowmove "$main" 0 0
  xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
  # The first start writes every meeting's note, counted at the sidebar's foot while it
  # lasts (when the shot is quick enough to catch it); the list settles once that is done.
  shot first-start 2
  local expected written=0 started=$SECONDS
  expected=$(db "SELECT COUNT(*) FROM meetings WHERE status = 'ready'")
  deadline=$((SECONDS + 300))
  while [ $SECONDS -lt $deadline ]; do
    written=$( (find "$HOME/Documents/Tolvek" -name transcript.json 2>/dev/null || true) | wc -l)
    [ "$written" -ge "$expected" ] && break
    sleep 1
  done
  echo "notes written: $written of $expected in $((SECONDS - started)) s"
  sleep 4
}

stop_main_window() {
  kill -TERM "$app"
  wait "$app" || true
  trap - EXIT
}

# The application may hold the write lock (its first start writes the notes): wait for it.
db() { sqlite3 -cmd ".timeout 10000" "$data/tolvek.db" "$1"; }
key() { xdotool key --clearmodifiers "$@"; sleep "${PAUSE:-0.6}"; }
type_text() { xdotool type --delay "${TYPE_DELAY:-40}" "$1"; sleep 0.8; }
# WebKit takes keys only once the page has been clicked.
click_at() { xdotool mousemove --window "$main" "$1" "$2" click 1; sleep 0.6; }
shot() { sleep "${2:-1}"; import -window "$main" "$shots/$1-$theme.png"; echo "shot $shots/$1-$theme.png"; }
