#!/usr/bin/env bash
# meeting-road.sh TOLVEK ROAD_MODELS SHOT_DIR
# One meeting on the real programs, as a user meets it: the shell TOLVEK (with tolvek-core
# beside it), a fresh HOME, a model cache written by ROAD_MODELS (tolvek-road-models), a
# private X server with openbox and trayer. It walks: first start -> onboarding done ->
# a meeting application takes the microphone -> automatic start -> title prompt answered
# -> recording -> the application lets the microphone go -> grace period -> stop ->
# process -> the meeting in the list with speaker-labelled segments -> transcript search
# -> the note and transcript.json in the meeting folder -> playback. A screenshot of the
# screen is left in SHOT_DIR for each step.
#
# TOLVEK_AUDIO_BACKEND=sim (default): the engine's simulated sound system; the meeting
#   application is a real process (`sleep`) whose microphone use the scenario scripts.
# TOLVEK_AUDIO_BACKEND=pulse: a private sound server; the meeting application records
#   from test_mic, and two synthetic voices are played into mic_feed and test_sink.
# ROAD_CALL_S: how long the call holds the microphone (default 150 s: longer than the
#   shortest meeting that is kept).
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLVEK_XVFB_INNER:-}" ]; then
  exec "$here/../../app/tests/xvfb-session.sh" "$here/meeting-road.sh" "$@"
fi

binary=$(realpath "$1")
models_writer=$(realpath "$2")
shots=$3
backend=${TOLVEK_AUDIO_BACKEND:-sim}
call_s=${ROAD_CALL_S:-150}
title="Road test sync"
mkdir -p "$shots"
shots=$(realpath "$shots")
rm -f "$shots"/*.png "$shots"/*.log
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-road.XXXXXX")
db="$XDG_DATA_HOME/dev.tolvek.app/tolvek.db"
started_at=$SECONDS

app=""
helpers=()
step_no=0
step_name="setup"
cleanup() {
  [ -n "$app" ] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "command failed: $BASH_COMMAND"' ERR

shot() { import -window root "$shots/$(printf %02d "$step_no")-$1.png"; }
fail() {
  trap - ERR
  set +e
  echo "FAILED at step $step_no ($step_name) after $((SECONDS - started_at)) s: $*"
  import -window root "$shots/failed.png" 2>/dev/null || true
  [ -f "$db" ] && q "SELECT id, title, status, error, folder FROM meetings" | sed 's/^/meeting: /'
  [ -n "${log:-}" ] && { echo "--- tail of $log"; tail -n 40 "$log"; }
  exit 1
}
step() {
  step_no=$((step_no + 1))
  step_name=$1
  echo "step $step_no $step_name ($((SECONDS - started_at)) s)"
}
passed() { shot "$step_name"; echo "  passed: $*"; }

q() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }
# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "no $what within $limit s"
    [ -z "$app" ] || kill -0 "$app" 2>/dev/null || fail "tolvek ended while waiting for $what"
    sleep 0.5
  done
}

window_with_role() {
  local id
  for id in $(xdotool search --classname '^tolvek$' 2>/dev/null || true); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable' || continue
    echo "$id"
    return 0
  done
  return 1
}
# WebKit paints a while after the window maps: until then it is one flat colour.
painted() { [ "$(import -window "$1" png:- | convert png:- -format %k info:)" -gt 8 ]; }
# The engine children of the shell, one command line each.
engine_children() { ps -o args= --ppid "$app" 2>/dev/null | grep 'tolvek-core' || true; }
engine_running() { engine_children | grep "tolvek-core $1" >/dev/null; }
meeting_status() { q "SELECT status FROM meetings WHERE id = $meeting"; }
status_is() { [ "$(meeting_status)" = "$1" ]; }
status_left() { local s; s=$(meeting_status); [ "$s" != recording ] && [ "$s" != "$1" ]; }

start_app() {
  log="$shots/tolvek-$1.log"
  "$binary" 2>"$log" &
  app=$!
  wait_for 90 "main window" window_with_role main
  main=$(window_with_role main)
  wait_for 60 "painted main window" painted "$main"
}
stop_app() {
  kill -TERM "$app"
  local status=0
  wait "$app" || status=$?
  app=""
  [ "$status" -eq 0 ] || fail "tolvek exit status $status after SIGTERM"
}
# A window the manager will not activate is still focused by the click that follows.
activate() { timeout 5 xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null || true; }
key() { xdotool key --clearmodifiers "$@"; sleep 0.6; }
focus_main() {
  activate "$main"
  # WebKit takes keys only once the page has been clicked.
  xdotool mousemove --window "$main" 600 70 click 1
  sleep 0.6
}

# --- The desktop: a tray host beside the window manager.
trayer --edge top --align right --widthtype request --height 32 --SetDockType true --SetPartialStrut true \
  >/dev/null 2>&1 &
helpers+=($!)

# --- The engine's world: generated models, nothing to fetch, the meeting application.
export TOLVEK_MODELS_DIRECTORY="$work/models"
# Nothing may be fetched: a closed local port answers at once.
export REGISTRY_URL="http://127.0.0.1:9"
"$models_writer" "$TOLVEK_MODELS_DIRECTORY"
mkdir -p "$XDG_DATA_HOME/applications"

scenario() { # CALL_STARTS_S CALL_ENDS_S
  sed -e "s/@CALLER_PID@/$caller/g" -e "s/@CALL_STARTS_S@/$1/" -e "s/@CALL_ENDS_S@/$2/" \
    "$here/meeting-sim.json" >"$work/audio.json"
}
case "$backend" in
  sim)
    export TOLVEK_AUDIO_BACKEND=sim TOLVEK_AUDIO_SIM="$work/audio.json"
    printf '[Desktop Entry]\nType=Application\nName=Zoom\nExec=sleep 600\n' \
      >"$XDG_DATA_HOME/applications/us.zoom.Zoom.desktop"
    sleep 600 &
    caller=$!
    helpers+=("$caller")
    # Until onboarding is done the call does not start.
    scenario 100000 100001
    ;;
  pulse)
    export TOLVEK_AUDIO_BACKEND=pulse
    # shellcheck source=pulse-world.sh
    . "$here/pulse-world.sh"
    start_pulse_server "$work/pulse"
    # parec is pacat under another name: the process table names pacat.
    printf '[Desktop Entry]\nType=Application\nName=Zoom\nExec=pacat\n' \
      >"$XDG_DATA_HOME/applications/us.zoom.Zoom.desktop"
    ;;
  *) fail "unknown backend $backend" ;;
esac

# --- 1: the first start shows what a new user sees; onboarding is then marked done.
step first-start
start_app first
wait_for 60 "library database" q "SELECT 1 FROM settings LIMIT 1; SELECT 1 FROM meetings LIMIT 1"
sleep 5
passed "main window $main, library at $db"

step onboarding-done
stop_app
# From now on the call is in the scenario: each engine child reads it when it starts,
# and the watch child's clock starts with it.
[ "$backend" = sim ] && scenario 8 $((8 + call_s))
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')"
start_app second
sleep 3
[ -z "$(window_with_role onboarding || true)" ] || fail "the onboarding window shows although it is done"
passed "restarted with onboarding done"

# --- 2: the meeting application takes the microphone; the recorder starts by itself.
step automatic-start
[ "$backend" = pulse ] && start_call "$call_s"
wait_for 60 "record child" engine_running record
meeting=$(q "SELECT id FROM meetings WHERE status = 'recording' ORDER BY id DESC LIMIT 1")
[ -n "$meeting" ] || fail "no meeting row in recording"
trigger=$(q "SELECT trigger_app FROM meetings WHERE id = $meeting")
[ "$trigger" = "us.zoom.Zoom" ] || fail "trigger app is '$trigger'"
recording_started=$SECONDS
passed "meeting $meeting recording, started by $trigger"

step title-prompt
# The prompt counts down 30 s, however slowly the machine paints it: answer first, look after.
wait_for 30 "title prompt" window_with_role prompt
prompt=$(window_with_role prompt)
wait_for 20 "painted prompt" painted "$prompt"
activate "$prompt"
eval "$(xdotool getwindowgeometry --shell "$prompt")"
xdotool mousemove --window "$prompt" $((WIDTH / 2)) $((HEIGHT / 2)) click 1
sleep 0.4
xdotool key --clearmodifiers ctrl+a
sleep 0.4
xdotool type --delay 20 "$title"
shot prompt-typed
xdotool key Return
title_is() { [ "$(q "SELECT title FROM meetings WHERE id = $meeting")" = "$title" ]; }
wait_for 10 "stored title" title_is
passed "title '$title' stored"

step recording
sleep 10
status_is recording || fail "status is $(meeting_status) while the call goes on"
folder=$(q "SELECT folder FROM meetings WHERE id = $meeting")
passed "still recording after $((SECONDS - recording_started)) s into '$folder'"

# --- 3: the call ends; after the grace period the recorder stops and moves its tracks.
step call-ends
wait_for $((call_s + 90)) "end of recording" status_left recording
stopped_after=$((SECONDS - recording_started))
engine_running record && fail "the record child still runs after the stop"
passed "recording ended after $stopped_after s, status $(meeting_status)"

step processed
wait_for 600 "processed meeting" status_left processing
[ "$(meeting_status)" = ready ] || fail "meeting ended as $(meeting_status): $(q "SELECT error FROM meetings WHERE id = $meeting")"
folder=$(q "SELECT folder FROM meetings WHERE id = $meeting")
passed "ready after $((SECONDS - recording_started)) s from the start, folder '$folder'"

step listed-with-speakers
tracks=$(q "SELECT group_concat(DISTINCT track) FROM (SELECT track FROM segments WHERE meeting_id = $meeting ORDER BY track)")
[ "$tracks" = "mic,system" ] || fail "segment tracks are '$tracks'"
unlabelled=$(q "SELECT COUNT(*) FROM segments WHERE meeting_id = $meeting AND speaker_id IS NULL AND diar_label IS NULL")
[ "$unlabelled" -eq 0 ] || fail "$unlabelled segments have no speaker"
focus_main
key Escape
sleep 1
passed "$(q "SELECT COUNT(*) FROM segments WHERE meeting_id = $meeting") segments on tracks $tracks, each with a speaker"

step meeting-files
# The shortest word of the meeting: tones come out as runs of syllables, often one long
# "word"; a very long one is searched by its start, as typing it whole takes minutes.
word=$(q "SELECT text FROM segments WHERE meeting_id = $meeting" | tr -cs '[:alnum:]' '\n' |
  awk 'length >= 3 { print length, $0 }' | sort -n | awk 'NR == 1' | cut -d' ' -f2 | cut -c1-24)
[ -n "$word" ] || fail "no word in the transcript"
dir="$HOME/Documents/Tolvek/$folder"
[ -f "$dir/transcript.json" ] || fail "no transcript.json in $dir: $(ls "$dir" 2>&1 | tr '\n' ' ')"
note_present() { [ -f "$dir/$folder.md" ]; }
wait_for 30 "note file" note_present
grep -q "$word" "$dir/$folder.md" || fail "the note does not hold '$word'"
for track in mic system; do
  peak=$(sox "$dir/$track.flac" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
  awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }' || fail "$track.flac is silent (peak $peak)"
done
passed "$(ls "$dir" | tr '\n' ' ')"

step transcript-search
indexed=$(q "SELECT COUNT(*) FROM segment_search WHERE segment_search MATCH '$word*'")
[ "$indexed" -gt 0 ] || fail "the search index does not hold '$word'"
# The list may still be refreshing after processing; a search that left the window
# unchanged is typed again.
for attempt in 1 2 3; do
  key ctrl+f
  key ctrl+a
  import -window "$main" "$work/before.png"
  xdotool type --delay 60 "$word"
  sleep 2
  import -window "$main" "$work/after.png"
  changed=$(compare -metric AE "$work/before.png" "$work/after.png" null: 2>&1 || true)
  [ "${changed%% *}" != 0 ] && break
  [ "$attempt" -lt 3 ] || fail "typing '$word' into the search changed nothing"
  focus_main
done
passed "searched for '$word' (attempt $attempt; $indexed indexed segments hold it)"
key Escape
key Escape

step playback
key Return
sleep 2
shot meeting-open
key space
wait_for 15 "playback child" engine_running playback
# The player bar (the window's lowest quarter) moves while the meeting plays.
player_bar() { import -window "$main" png:- | convert png:- -gravity South -crop 100%x25%+0+0 +repage "$1"; }
player_moves() {
  player_bar "$work/bar1.png"
  sleep 1.5
  player_bar "$work/bar2.png"
  local changed
  changed=$(compare -metric AE "$work/bar1.png" "$work/bar2.png" null: 2>&1 || true)
  [ "${changed%% *}" != 0 ]
}
wait_for 15 "moving player" player_moves
if [ "$backend" = pulse ]; then
  playing_to_speakers() { pactl list sink-inputs | grep 'application.process.binary = "tolvek-core"' >/dev/null; }
  wait_for 10 "playback stream on the sound server" playing_to_speakers
fi
passed "$(engine_children | grep playback)"

stop_app
echo "road of $((SECONDS - started_at)) s, $step_no steps, screenshots in $shots"
echo "$step_no passed, 0 failed"
