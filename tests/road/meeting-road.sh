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
# ROAD_MIN_DURATION_S: the shortest meeting that is kept, stored in the settings (default:
#   the application's own); the call must last longer.
# ROAD_GRACE_S: the grace period after the call before the recorder stops (default 3 s).
# Every step waits for what it can observe (a window mapped and viewable, a row in the
# library, a line in the meeting's debug.log, an engine child), with generous deadlines;
# a failure names its step and shows the application's logs.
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
grace_s=${ROAD_GRACE_S:-3}
title="Road test sync"
mkdir -p "$shots"
shots=$(realpath "$shots")
rm -f "$shots"/*.png "$shots"/*.log
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-road.XXXXXX")
db="$XDG_DATA_HOME/dev.tolvek.app/tolvek.db"
# What the application said about itself: the shell's standard error and the meeting's
# own diagnostic trail (prompt handshake, engine lines) once the meeting has a folder.
dump_logs() {
  [ -n "${log:-}" ] && [ -s "$log" ] && { echo "--- tail of $log"; tail -n 40 "$log"; }
  local folder_now
  folder_now=$([ -n "${meeting:-}" ] && q "SELECT folder FROM meetings WHERE id = $meeting" 2>/dev/null || true)
  if [ -n "$folder_now" ] && [ -f "$HOME/Documents/Tolvek/$folder_now/debug.log" ]; then
    echo "--- tail of the meeting's debug.log"
    tail -n 60 "$HOME/Documents/Tolvek/$folder_now/debug.log"
  fi
  [ -n "$app" ] && { echo "--- engine children"; engine_children; }
  echo "--- windows shown"
  local id
  for id in $(xdotool search --onlyvisible --classname '^tolvek$' 2>/dev/null || true); do
    echo "$id $(xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | cut -d= -f2)"
  done
}
fail() {
  trap - ERR
  set +e
  echo "FAILED at step $step_no ($step_name) after $((SECONDS - started_at)) s: $*"
  import -window root "$shots/failed.png" 2>/dev/null || true
  [ -f "$db" ] && q "SELECT id, title, status, error, folder FROM meetings" | sed 's/^/meeting: /'
  dump_logs
  exit 1
}
# shellcheck source=app/tests/tour-frame.sh
. "$here/../../app/tests/tour-frame.sh"
passed() { shot "$step_name"; echo "  passed: $*"; }
# holds LIMIT COMMAND...: runs COMMAND until it succeeds; false after LIMIT seconds, or
# at once when the application has ended.
holds() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    [ -z "$app" ] || kill -0 "$app" 2>/dev/null || return 1
    sleep 0.5
  done
}
# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, or fails the step.
# The deadlines are generous: a loaded machine is slow, never wrong.
wait_for() {
  local limit=$1 what=$2
  shift 2
  holds "$limit" "$@" && return 0
  [ -z "$app" ] || kill -0 "$app" 2>/dev/null || fail "tolvek ended while waiting for $what"
  fail "no $what within $limit s"
}

# The application creates all its windows at start and keeps them: a window's id, once
# found, is good for the whole run (and looking it up again is slow on a loaded machine).
window_of_role() {
  local id
  for id in $(tolvek_windows); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"" || continue
    echo "$id"
    return 0
  done
  return 1
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
window_with_role() {
  local id
  id=$(window_of_role "$1") && viewable "$id" && echo "$id"
}
# WebKit paints a while after the window maps: until then it is one flat colour.
painted() { [ "$(import -window "$1" png:- | convert png:- -format %k info:)" -gt 8 ]; }
# differs A B: the two pictures differ in more than a text caret's worth of pixels.
differs() {
  local changed
  changed=$(compare -metric AE -fuzz 5% "$1" "$2" null: 2>&1 || true)
  [ "${changed%% *}" -gt 200 ] 2>/dev/null
}
# The lower part of the main window, below the search field and its blinking caret.
lower_part() { import -window "$main" png:- | convert png:- -gravity South -crop 100%x60%+0+0 +repage "$1"; }
# settled: the lower part of the main window stays the same for a second.
settled() {
  lower_part "$work/still1.png"
  sleep 1
  lower_part "$work/still2.png"
  ! differs "$work/still1.png" "$work/still2.png"
}
# The engine children of the shell, one command line each, read from /proc (a bare
# machine may have no ps): the kernel's list of each thread's children, or else the
# parent of every process.
child_pids() {
  cat /proc/"$app"/task/*/children 2>/dev/null && return 0
  local proc stat ppid
  for proc in /proc/[0-9]*; do
    read -r stat 2>/dev/null <"$proc/stat" || continue
    # The name in parentheses may hold spaces; the parent's pid is the second field after it.
    stat=${stat##*) }
    ppid=${stat#* }
    [ "${ppid%% *}" = "$app" ] && echo "${proc#/proc/}"
  done
}
engine_children() {
  local pid
  for pid in $(child_pids); do
    { tr '\0' ' ' <"/proc/$pid/cmdline"; echo; } 2>/dev/null
  done | grep 'tolvek-core' || true
}
engine_running() { engine_children | grep "tolvek-core $1" >/dev/null; }
meeting_status() { q "SELECT status FROM meetings WHERE id = $meeting"; }
status_is() { [ "$(meeting_status)" = "$1" ]; }
status_left() { local s; s=$(meeting_status); [ "$s" != recording ] && [ "$s" != "$1" ]; }

start_app() {
  log="$shots/tolvek-$1.log"
  "$binary" 2>"$log" &
  app=$!
  wait_for 120 "main window" window_with_role main
  main=$(window_with_role main)
  wait_for 60 "prompt window" window_of_role prompt
  prompt=$(window_of_role prompt)
  wait_for 60 "painted main window" painted "$main"
}
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
# Keyboard focus on a window, asked of the window manager first; a window it will not
# activate is given the focus directly.
focus_window() {
  timeout 5 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  holds 5 has_focus "$1" && return 0
  xdotool windowfocus "$1" 2>/dev/null || true
  wait_for 20 "keyboard focus on window $1" has_focus "$1"
}
key() { xdotool key --clearmodifiers "$@"; sleep 0.6; }
focus_main() {
  focus_window "$main"
  # WebKit takes keys only once the page has been clicked. A click and the keys after it
  # travel to the page on separate queues: give the click time to arrive first.
  xdotool mousemove --window "$main" 600 70 click 1
  sleep 1.5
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
# The main page has chosen between itself and onboarding once the recorder's runtime
# runs: its watch child is up.
wait_for 120 "watch child" engine_running watch
first_window=main
[ -z "$(window_with_role onboarding || true)" ] || first_window=onboarding
passed "first window: $first_window; library at $db"

step onboarding-done
stop_app
# From now on the call is in the scenario: each engine child reads it when it starts,
# and the watch child's clock starts with it.
[ "$backend" = sim ] && scenario 8 $((8 + call_s))
# A shorter grace period than the default keeps the road short; it is still waited for.
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done'),
  ('stop_grace_s', '$grace_s')"
if [ -n "${ROAD_MIN_DURATION_S:-}" ]; then
  q "INSERT OR REPLACE INTO settings (key, value) VALUES ('min_duration_s', '$ROAD_MIN_DURATION_S')"
fi
min_duration_s=$(q "SELECT value FROM settings WHERE key = 'min_duration_s'")
min_duration_s=${min_duration_s:-120}
[ "$call_s" -gt "$min_duration_s" ] || fail "a call of $call_s s is not longer than the shortest kept meeting ($min_duration_s s)"
start_app second
# The recorder's runtime starts its watch once the start has gone past the onboarding choice.
wait_for 120 "watch child" engine_running watch
[ -z "$(window_with_role onboarding || true)" ] || fail "the onboarding window shows although it is done"
passed "restarted with onboarding done; $(engine_children | grep watch)"

# --- 2: the meeting application takes the microphone; the recorder starts by itself.
step automatic-start
[ "$backend" = pulse ] && start_call "$call_s"
call_started=$SECONDS
recording_row() { [ -n "$(q "SELECT id FROM meetings WHERE status = 'recording'")" ]; }
wait_for 90 "meeting row in recording" recording_row
wait_for 60 "record child" engine_running record
meeting=$(q "SELECT id FROM meetings WHERE status = 'recording' ORDER BY id DESC LIMIT 1")
trigger=$(q "SELECT trigger_app FROM meetings WHERE id = $meeting")
[ "$trigger" = "us.zoom.Zoom" ] || fail "trigger app is '$trigger'"
folder=$(q "SELECT folder FROM meetings WHERE id = $meeting")
dir="$HOME/Documents/Tolvek/$folder"
passed "meeting $meeting recording into '$folder', started by $trigger"

step title-prompt
# The prompt counts down 30 s from the moment it shows the meeting, however slowly the
# machine paints it: answer first, look after. Its own word that it shows the meeting is
# the cheapest thing to watch for.
confirmation="prompt window confirmed showing meeting $meeting"
prompt_confirmed() { grep -q "$confirmation" "$dir/debug.log"; }
wait_for 90 "confirmation in debug.log that the prompt shows meeting $meeting" prompt_confirmed
wait_for 30 "title prompt window $prompt mapped and viewable" viewable "$prompt"
# The prompt asked for the focus when it showed; on a slow machine every command counts
# against the countdown, so nothing more is done while it has the focus.
has_focus "$prompt" || focus_window "$prompt"
# Keys only: the prompt selected its prefilled title when it showed the meeting, and key
# presses reach the page in the order sent, where a click and the keys after it may not.
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 "$title"
xdotool key --clearmodifiers Return
shown_at=$(grep -m1 "$confirmation" "$dir/debug.log" | cut -d' ' -f1)
typed_after=$(($(date +%s) - $(date -d "$shown_at" +%s)))
shot prompt-answered
stored_title() { q "SELECT title FROM meetings WHERE id = $meeting"; }
title_is() { [ "$(stored_title)" = "$title" ]; }
if ! holds 30 title_is; then
  viewable "$prompt" || echo "the prompt is gone (it hides after an answer, or when its countdown ends)"
  fail "the stored title is '$(stored_title)', not '$title' (keys sent ${typed_after} s after the prompt showed)"
fi
passed "title '$title' stored (keys sent ${typed_after} s after the prompt showed the meeting)"

step recording
# Still recording while the call goes on, and the tracks grow in the scratch folder.
sleep 5
status_is recording || fail "status is $(meeting_status) while the call goes on"
engine_running record || fail "the record child ended while the call goes on"
passed "still recording $((SECONDS - call_started)) s into the call"

# --- 3: the call ends; after the grace period the recorder stops and moves its tracks.
step call-ends
wait_for $((call_s + grace_s + 120)) "end of recording" status_left recording
engine_running record && fail "the record child still runs after the stop"
duration=$(q "SELECT CAST(duration_s AS INTEGER) FROM meetings WHERE id = $meeting")
# The recording ran from the call's start to a grace period after its end (less the time
# the recorder took to start): long enough to be kept.
[ "${duration:-0}" -gt "$min_duration_s" ] ||
  fail "the meeting lasts ${duration:-?} s of a $call_s s call, not more than the shortest kept ($min_duration_s s)"
passed "recording of $duration s ended (call of $call_s s, grace $grace_s s), status $(meeting_status)"

step processed
wait_for 900 "processed meeting" status_left processing
[ "$(meeting_status)" = ready ] || fail "meeting ended as $(meeting_status): $(q "SELECT error FROM meetings WHERE id = $meeting")"
folder=$(q "SELECT folder FROM meetings WHERE id = $meeting")
dir="$HOME/Documents/Tolvek/$folder"
passed "ready after $((SECONDS - call_started)) s from the call's start, folder '$folder'"

step listed-with-speakers
tracks=$(q "SELECT group_concat(DISTINCT track) FROM (SELECT track FROM segments WHERE meeting_id = $meeting ORDER BY track)")
[ "$tracks" = "mic,system" ] || fail "segment tracks are '$tracks'"
unlabelled=$(q "SELECT COUNT(*) FROM segments WHERE meeting_id = $meeting AND speaker_id IS NULL AND diar_label IS NULL")
[ "$unlabelled" -eq 0 ] || fail "$unlabelled segments have no speaker"
focus_main
key Escape
holds 30 settled || true
passed "$(q "SELECT COUNT(*) FROM segments WHERE meeting_id = $meeting") segments on tracks $tracks, each with a speaker"

step meeting-files
# The shortest word of the meeting: tones come out as runs of syllables, often one long
# "word"; a very long one is searched by its start, as typing it whole takes minutes.
word=$(q "SELECT text FROM segments WHERE meeting_id = $meeting" | tr -cs '[:alnum:]' '\n' |
  awk 'length >= 3 { print length, $0 }' | sort -n | awk 'NR == 1' | cut -d' ' -f2 | cut -c1-24)
[ -n "$word" ] || fail "no word in the transcript"
[ -f "$dir/transcript.json" ] || fail "no transcript.json in $dir: $(ls "$dir" 2>&1 | tr '\n' ' ')"
note_present() { [ -f "$dir/$folder.md" ]; }
wait_for 60 "note file" note_present
grep -q "$word" "$dir/$folder.md" || fail "the note does not hold '$word'"
for track in mic system; do
  peak=$(sox "$dir/$track.flac" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
  awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }' || fail "$track.flac is silent (peak $peak)"
done
passed "$(ls "$dir" | tr '\n' ' ')"

step transcript-search
indexed=$(q "SELECT COUNT(*) FROM segment_search WHERE segment_search MATCH '$word*'")
[ "$indexed" -gt 0 ] || fail "the search index does not hold '$word'"
# The results appear below the search field: that part of the window changes. A search
# that left it unchanged (keys that reached the page before the click) is typed again.
search_answered() { lower_part "$work/after.png" && differs "$work/before.png" "$work/after.png"; }
for attempt in 1 2 3 4; do
  key ctrl+f
  key ctrl+a
  key BackSpace
  holds 20 settled || true
  lower_part "$work/before.png"
  xdotool type --delay 60 "$word"
  holds 20 search_answered && break
  [ "$attempt" -lt 4 ] || fail "typing '$word' into the search changed nothing"
  focus_main
done
passed "searched for '$word' (attempt $attempt; $indexed indexed segments hold it)"

step playback
key Escape
key Escape
# The meeting opens from the list: the window's lower part turns into its transcript.
opened() { lower_part "$work/now.png" && differs "$work/list.png" "$work/now.png"; }
for attempt in 1 2 3; do
  holds 20 settled || true
  lower_part "$work/list.png"
  key Return
  holds 30 opened && break
  [ "$attempt" -lt 3 ] || fail "Return in the list opened no meeting"
  focus_main
done
opened_on=$attempt
holds 20 settled || true
shot meeting-open
for attempt in 1 2 3; do
  key space
  holds 30 engine_running playback && break
  [ "$attempt" -lt 3 ] || fail "space in the open meeting started no playback child"
done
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
wait_for 30 "moving player" player_moves
if [ "$backend" = pulse ]; then
  playing_to_speakers() { pactl list sink-inputs | grep 'application.process.binary = "tolvek-core"' >/dev/null; }
  wait_for 30 "playback stream on the sound server" playing_to_speakers
fi
passed "opened on attempt $opened_on, played on attempt $attempt: $(engine_children | grep playback)"

stop_app
echo "road of $((SECONDS - started_at)) s, $step_no steps, screenshots in $shots"
echo "$step_no passed, 0 failed"
