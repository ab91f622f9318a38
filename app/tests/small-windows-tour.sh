#!/usr/bin/env bash
# small-windows-tour.sh TOLVEK SHOT_DIR [PART...]
# The application's small windows on the real shell, with the scripted engine of
# app/ui/test/fakeEngine beside it, on a private X server with openbox and trayer:
#   recording  a meeting application takes the microphone (the engine's `watch`): the
#              title prompt shows at the top centre, the recording widget at the bottom
#              right; a click on the tray icon drops the popover under the icon;
#   onboarding a new library walks the seven setup steps, the models downloading on the
#              way, and ends in the main window;
#   upgrade    an old library whose migration takes more than half a second shows the
#              working window; one whose migration is refused shows the failed layout; one
#              written by a newer version is said to be so and left untouched;
#   damaged    a library with a damaged page or cut short shows what is wrong in the failed
#              layout and is not written to, and a second start brings that window
#              forward; an empty or missing one beside meeting folders asks before a new
#              library replaces it;
#   instance   a second start on the library of a running one brings that one's main
#              window forward and ends, leaving its recording alone; a lock that cannot be
#              taken and a library file that cannot be written end the start in a dialog
#              that says why.
# Each window's place and size is checked against the layout rules, and a screenshot of
# the screen is left in SHOT_DIR for each step. PARTs (recording, onboarding, upgrade,
# damaged, instance) choose which run; the first three by default. TOLVEK_TOUR_THEME (light
# or dark) is stored in the seeded libraries and given to the desktop, whose appearance the
# windows that follow the system take; screenshots of two runs compare with compare-shots.py.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLVEK_XVFB_INNER:-}" ]; then
  exec "$here/xvfb-session.sh" "$here/small-windows-tour.sh" "$@"
fi

binary=$(realpath "$1")
shots=$2
shift 2
parts=" ${*:-recording onboarding upgrade} "
theme=${TOLVEK_TOUR_THEME:-}
[ "$theme" != dark ] || export GTK_THEME=Adwaita:dark
part() { [[ "$parts" == *" $1 "* ]]; }
mkdir -p "$shots"
shots=$(realpath "$shots")
rm -f "$shots"/*.png "$shots"/*.log
work=$(mktemp -d -t tolvek-small.XXXXXX)
data="$XDG_DATA_HOME/dev.tolvek.app"
db="$data/tolvek.db"
passes=0
fail() {
  trap - ERR
  set +e
  echo "FAILED at step $step_no ($step_name) after $((SECONDS - started_at)) s: $*"
  import -window root "$shots/failed.png" 2>/dev/null || true
  [ -n "${log:-}" ] && { echo "--- tail of $log"; tail -n 40 "$log"; }
  exit 1
}
# shellcheck source=app/tests/tour-frame.sh
. "$here/tour-frame.sh"
passed() {
  shot "$step_name"
  passes=$((passes + 1))
  echo "  passed: $*"
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "no $what within $limit s"
    [ -z "$app" ] || kill -0 "$app" 2>/dev/null || fail "tolvek ended while waiting for $what"
    sleep 0.2
  done
}

hidden() { ! window_with_role "$1"; }
# WebKit paints a while after the window maps: until then it is one flat colour.
painted() { [ "$(import -window "$1" png:- | convert png:- -format %k info:)" -gt 8 ]; }
# geometry ID: sets X, Y (absolute, of the page's area), W and H.
geometry() {
  local info
  info=$(xwininfo -id "$1")
  X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  W=$(awk '/Width:/ {print $2}' <<<"$info")
  H=$(awk '/Height:/ {print $2}' <<<"$info")
}
# The desktop's work area (the screen less the tray's strut): WA_X WA_Y WA_W WA_H.
work_area() {
  read -r WA_X WA_Y WA_W WA_H < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')
}
expect_eq() { [ "$2" -eq "$3" ] || fail "$1 is $2, expected $3"; }
# A window the manager will not activate is still focused by the click that follows.
activate() { timeout 5 xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null || true; }
# A failure window passed: a second for the screenshot, then its button ends the application.
pass_and_close_upgrade() {
  sleep 1
  passed "$1"
  activate "$upgrade"
  xdotool key --clearmodifiers Return
  quit_ends_app
}
digest() { sha256sum "$1" | cut -d' ' -f1; }

# The shell starts the engine that lies beside it: a copy of the shell, and beside it the
# scripted engine, which plays $work/scenario.json.
mkdir -p "$work/app" "$work/gates"
cp "$binary" "$work/app/tolvek"
fake_engine="$here/../ui/test/fakeEngine/tolvek-core.mjs"
printf '#!/bin/sh\nexec node "%s" "$@"\n' "$(realpath "$fake_engine")" >"$work/app/tolvek-core"
chmod +x "$work/app/tolvek-core"
export TOLVEK_FAKE_ENGINE_SCENARIO="$work/scenario.json"
gate() { echo "$work/gates/$1"; }

start_app() {
  log="$shots/tolvek-$1.log"
  "$work/app/tolvek" 2>"$log" &
  app=$!
}
fresh_library() {
  rm -rf "$data" "$HOME/Documents/Tolvek"
  mkdir -p "$data"
}
# A library of a few meetings written by an earlier run (seed-library.py).
seeded_library() {
  fresh_library
  python3 "$here/seed-library.py" "$db" --meetings "${1:-6}" ${theme:+--theme "$theme"} >/dev/null
}

# scenario PERMISSION_STATE WATCH_STEPS: what the engine answers; models are present once
# the gate "models-present" exists, and a download opens it after the gate "download".
scenario() {
  local permission=$1 watch=$2
  local models_dir="$HOME/.cache/tolvek-models"
  local model='{"id": "parakeet-tdt-0.6b-v3", "name": "Parakeet TDT 0.6B", "present": PRESENT, "bytes": ASR_BYTES, "path": "'"$models_dir"'/parakeet"},
      {"id": "speaker-diarization", "name": "Speaker diarization", "present": PRESENT, "bytes": DIAR_BYTES, "path": "'"$models_dir"'/diarization"}'
  local present=${model//PRESENT/true}
  present=${present//ASR_BYTES/482344960}
  present=${present//DIAR_BYTES/22020096}
  local missing=${model//PRESENT/false}
  missing=${missing//ASR_BYTES/0}
  missing=${missing//DIAR_BYTES/0}
  progress() { echo '{"out": {"event": "progress", "stage": "models", "phase": "downloading", "model_id": "'"$1"'", "message": "Downloading '"$2"'", "fraction": '"$3"'}}, {"sleepMs": 400},'; }
  cat >"$TOLVEK_FAKE_ENGINE_SCENARIO" <<EOF
{
  "permissions": [{"out": {"event": "permissions", "microphone": "$permission", "system_audio": "$permission"}}],
  "request-permission": [{"out": {"event": "permissions", "microphone": "granted", "system_audio": "granted"}}],
  "models-status": [{"ifFile": "$(gate models-present)",
    "then": [{"out": {"event": "models_status", "models": [$present]}}],
    "else": [{"out": {"event": "models_status", "models": [$missing]}}]}],
  "models": [
    $(progress parakeet-tdt-0.6b-v3 parakeet 0.05) $(progress parakeet-tdt-0.6b-v3 parakeet 0.22) $(progress parakeet-tdt-0.6b-v3 parakeet 0.41)
    {"waitFile": "$(gate download)"},
    $(progress parakeet-tdt-0.6b-v3 parakeet 1) $(progress speaker-diarization diarization 0.6) $(progress speaker-diarization diarization 1)
    {"touch": "$(gate models-present)"},
    {"out": {"event": "models_ready", "model_id_asr": "parakeet-tdt-0.6b-v3", "model_id_diar": "speaker-diarization"}}
  ],
  "devices": [{"out": {"event": "device", "uid": "usb-mic", "name": "USB Microphone", "transport": "usb", "input_channels": 1, "output_channels": 0, "is_default_input": true}},
              {"out": {"event": "device", "uid": "built-in", "name": "Built-in Audio", "transport": "built-in", "input_channels": 2, "output_channels": 2, "is_default_input": false}}],
  "settle-list": [],
  "version": [{"out": {"event": "version", "version": "0.9.0", "commit": "fake"}}],
  "mic-control": [{"out": {"event": "mic_mute_state", "device_uid": "usb-mic", "device_name": "USB Microphone", "can_set": true, "muted": false}}, {"waitLine": "never"}],
  "watch": $watch,
  "record": [
    {"onSignal": [{"write": {"dir": "--out", "name": "mic.flac", "size": 4096}}, {"write": {"dir": "--out", "name": "system.flac", "size": 8192}}]},
    {"out": {"event": "started", "out": "/m", "mic_device": "USB Microphone", "mic_device_uid": "usb-mic", "mic_device_transport": "usb", "mic_skipped": [],
             "system_main_device": "Speakers", "system_main_device_uid": "speakers", "output_device": {"uid": "speakers", "name": "Speakers", "transport": "built-in"},
             "started_at": "2026-01-05T09:30:01.000Z", "system_tap": {}}},
    $(for i in $(seq 1 120); do echo '{"out": {"event": "level", "mic_dbfs": '"$((-30 + i % 7 * 3))"', "system_dbfs": '"$((-34 + i % 5 * 4))"'}}, {"sleepMs": 250},'; done)
    {"waitLine": "stop"}
  ]
}
EOF
  unset -f progress
}

# --- The desktop: a tray host beside the window manager.
trayer --edge top --align right --widthtype request --height 32 --SetDockType true --SetPartialStrut true \
  >/dev/null 2>&1 &
helpers+=($!)

# ======================= recording: prompt, widget, popover =======================
if part recording; then
step recording-main-window
seeded_library 6
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done'), ('auto_record', '1')"
scenario granted '[{"waitFile": "'"$(gate call)"'"}, {"out": {"event": "mic_active", "bundle_id": "us.zoom.Zoom", "app_name": "Zoom", "pid": 4242}}, {"waitLine": "never"}]'
start_app recording
wait_for 90 "main window" window_with_role main
main=$(window_with_role main)
wait_for 60 "painted main window" painted "$main"
wait_for 20 "hidden onboarding" hidden onboarding
# The tray icon: the shell's small window (named after the icon) that the tray host
# holds, in the strip above the work area.
tray_icon() {
  local id
  work_area
  for id in $(xdotool search --classname '^tolvek-tray$' 2>/dev/null || true); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable' || continue
    geometry "$id"
    [ "$W" -gt 4 ] && [ "$W" -le 64 ] && [ "$H" -gt 4 ] && [ "$H" -le 64 ] && [ "$Y" -lt "$WA_Y" ] && return 0
  done
  return 1
}
wait_for 30 "tray icon in the tray" tray_icon
sleep 2
passed "main window $main, tray ${W}x${H} at $X,$Y"

step title-prompt-and-widget
touch "$(gate call)"
wait_for 30 "title prompt" window_with_role prompt
prompt=$(window_with_role prompt)
wait_for 30 "recording widget" window_with_role widget
widget=$(window_with_role widget)
wait_for 20 "painted prompt" painted "$prompt"
wait_for 20 "painted widget" painted "$widget"
sleep 1.5
work_area
geometry "$prompt"
px=$X py=$Y pw=$W ph=$H
expect_eq "prompt width" "$pw" 456
# 86 high, or 126 with the line for a first recording from an application.
[ "$ph" -eq 86 ] || [ "$ph" -eq 126 ] || fail "prompt height is $ph"
expect_eq "prompt x (centred in the work area)" "$px" $((WA_X + (WA_W - 456) / 2))
expect_eq "prompt y (8 below the work area's top)" "$py" $((WA_Y + 8))
geometry "$widget"
expect_eq "widget width" "$W" 262
expect_eq "widget x (20 from the work area's right edge)" "$X" $((WA_X + WA_W - 262 - 20))
expect_eq "widget y (20 above the work area's bottom)" "$Y" $((WA_Y + WA_H - H - 20))
[ "$Y" -ge $((py + ph)) ] || fail "the widget (y $Y) is not below the prompt (bottom $((py + ph)))"
passed "work area ${WA_W}x${WA_H}+$WA_X+$WA_Y; prompt ${pw}x${ph}+$px+$py; widget ${W}x${H}+$X+$Y"

step popover-under-tray-icon
tray_icon
icon_x=$X icon_y=$Y icon_w=$W icon_h=$H
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for 20 "popover" window_with_role popover
popover=$(window_with_role popover)
wait_for 20 "painted popover" painted "$popover"
sleep 1.5
geometry "$popover"
expect_eq "popover width" "$W" 330
want_x=$((icon_x + icon_w / 2 - 165))
[ "$want_x" -le $((WA_X + WA_W - 330)) ] || want_x=$((WA_X + WA_W - 330))
[ $((X - want_x)) -le 1 ] && [ $((want_x - X)) -le 1 ] || fail "popover x is $X, expected $want_x (centred under the icon)"
expect_eq "popover y (6 under the icon)" "$Y" $((icon_y + icon_h + 6))
[ "$H" -gt 100 ] || fail "the popover is only $H high"
passed "icon ${icon_w}x${icon_h}+$icon_x+$icon_y; popover ${W}x${H}+$X+$Y"

step popover-closes
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
wait_for 10 "popover hidden again" hidden popover
passed "a second click on the icon hides the popover"

step settings-about
activate "$main"
# WebKit takes keys once the page has been clicked (an empty spot of the sidebar); then
# Settings, its search, and the About page.
xdotool mousemove --window "$main" 100 420 click 1
sleep 0.6
for keys in ctrl+comma ctrl+f; do xdotool key --clearmodifiers "$keys"; sleep 1.2; done
xdotool type --delay 40 "about"
sleep 0.6
xdotool key Return
sleep 2
passed "Settings > About"

step settings-developer
xdotool key --clearmodifiers ctrl+f
sleep 0.8
xdotool type --delay 40 "developer"
sleep 0.6
xdotool key Return
sleep 2
passed "Settings > Developer"

# The other settings pages, each through the search.
for page in General Permissions Microphones "Automatic recording" "Excluded apps" Models Dictionary Export Keyboard; do
  step "settings-$(tr 'A-Z ' 'a-z-' <<<"$page")"
  xdotool key --clearmodifiers ctrl+f
  sleep 0.8
  xdotool type --delay 40 "$page"
  sleep 0.6
  xdotool key Return
  sleep 2
  passed "Settings > $page"
done
stop_app
fi

# ======================= onboarding: seven steps =======================
# The primary button of the footer (bottom right of the 56-point footer).
primary() {
  local id
  id=$(window_with_role onboarding)
  geometry "$id"
  xdotool mousemove $((X + W - 70)) $((Y + H - 28)) click 1
  sleep 1.2
}
if part onboarding; then
step onboarding-welcome
fresh_library
rm -f "$work/gates"/*
scenario granted '[{"waitLine": "never"}]'
start_app onboarding
wait_for 90 "onboarding window" window_with_role onboarding
onboarding=$(window_with_role onboarding)
wait_for 60 "painted onboarding" painted "$onboarding"
hidden main || fail "the main window shows on a new library"
sleep 1.5
geometry "$onboarding"
[ "$W" -ge 620 ] && [ "$H" -ge 480 ] || fail "onboarding is ${W}x${H}"
[ "$(q "SELECT value FROM settings WHERE key = 'onboarding_completed'")" = 0 ] || fail "the decision was not stored"
passed "onboarding ${W}x${H}, main hidden, onboarding_completed stored as 0"

step onboarding-permissions
activate "$onboarding"
primary
passed "Get started"

step onboarding-models-downloading
primary
# Viewing the models step starts the download; it waits at 41 % for the gate.
downloading() { ps -o args= --ppid "$app" | grep -q 'tolvek-core[^ ]* models'; }
wait_for 20 "model download" downloading
sleep 2
passed "download in progress"

step onboarding-models-ready
touch "$(gate download)"
present() { [ -f "$(gate models-present)" ] && [ "$(q "SELECT value FROM settings WHERE key = 'onboarding_step'")" != models ]; }
wait_for 30 "models present" present
sleep 1.5
passed "models downloaded; step $(q "SELECT value FROM settings WHERE key = 'onboarding_step'")"

for name in microphone excluded-apps walkthrough done; do
  step "onboarding-$name"
  primary
  passed "Continue"
done

step onboarding-finished
primary
wait_for 30 "main window after setup" window_with_role main
wait_for 10 "onboarding hidden" hidden onboarding
main=$(window_with_role main)
wait_for 30 "painted main window" painted "$main"
[ "$(q "SELECT value FROM settings WHERE key = 'onboarding_completed'")" = 1 ] || fail "setup was not recorded as complete"
sleep 1.5
passed "Open Tolvek: main window shown, onboarding hidden, onboarding_completed 1"
stop_app
fi

# ======================= upgrade: working and failed =======================
# The schema version of this build: its last migration's number.
latest=$(find "$here/../ui/src/db/migrations" -name '*.sql' | sed 's|.*/0*\([0-9]*\)_.*|\1|' | sort -n | tail -n 1)

# An earlier version's library: the search index (migration 14) not built yet, over
# enough transcript text that building it takes a few seconds.
old_library() {
  seeded_library 4
  python3 - "$db" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
DROP TRIGGER segment_search_ai; DROP TRIGGER segment_search_ad; DROP TRIGGER segment_search_au;
DROP TABLE segment_search;
INSERT INTO meetings (folder, title, started_at, ended_at, duration_s, status, updated_at, created_at)
  VALUES ('archive', 'Archive', '2025-01-01T09:00:00.000Z', '2025-01-01T10:00:00.000Z', 3600, 'discarded',
          '2025-01-01T10:00:00.000Z', '2025-01-01T10:00:00.000Z');
""")
archive = db.execute("SELECT id FROM meetings WHERE folder = 'archive'").fetchone()[0]
texts = [row[0] for row in db.execute("SELECT text FROM segments WHERE text IS NOT NULL")]
rows = ((archive, "system", i, i + 1, f"{texts[i % len(texts)]} archive {i}", "unassigned") for i in range(600000))
db.executemany("INSERT INTO segments (meeting_id, track, start, end, text, assignment) VALUES (?,?,?,?,?,?)", rows)
db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '13')")
# The seeder applied every migration of this build: none after 14 had run in that version.
db.execute("DELETE FROM meta WHERE key LIKE 'migration_applied_%' AND CAST(substr(key, 19) AS INTEGER) > 14")
db.execute("DROP INDEX idx_segments_lookup")
db.execute("DROP INDEX idx_segments_people")
if sys.argv[2] == "working":
    db.execute("DELETE FROM meta WHERE key = 'migration_applied_14'")
db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1')")
db.commit()
PY
}

# quit_ends_app [STATUS]: the application ends by itself within 10 s, with STATUS (0).
quit_ends_app() {
  local status=0 deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ] && kill -0 "$app" 2>/dev/null; do sleep 0.2; done
  kill -0 "$app" 2>/dev/null && fail "Quit did not end the application"
  wait "$app" || status=$?
  app=""
  expect_eq "exit status after Quit" "$status" "${1:-0}"
}

if part upgrade; then
step upgrade-working
scenario granted '[{"waitLine": "never"}]'
# The window must paint within 5 s of its creation, or start-up goes on without it; on a
# loaded machine a new web view can take longer, so two more starts are allowed.
for attempt in 1 2 3; do
  old_library working
  start_app "upgrade-$attempt"
  deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    window_with_role upgrade >/dev/null && break
    window_with_role main >/dev/null && break
    sleep 0.2
  done
  window_with_role upgrade >/dev/null && break
  # The shell's standard error is written out in blocks: complete once it has ended.
  stop_app
  grep -q 'working window could not be shown' "$log" || fail "neither the working window nor its failure"
  echo "  the working window did not paint in time (attempt $attempt)"
  [ "$attempt" -lt 3 ] || fail "the working window did not paint in time in three starts"
done
upgrade=$(window_with_role upgrade)
wait_for 10 "painted upgrade window" painted "$upgrade"
geometry "$upgrade"
expect_eq "working window width" "$W" 420
expect_eq "working window height" "$H" 170
passed "working window ${W}x${H}+$X+$Y"
wait_for 120 "main window after the upgrade" window_with_role main
wait_for 10 "upgrade window gone" hidden upgrade
[ "$(q "SELECT value FROM meta WHERE key = 'schema_version'")" = "$latest" ] || fail "the library was not upgraded"
stop_app

step upgrade-failed
# A claim of the last migration without its version: the library refuses to migrate.
old_library failed
start_app failed
# The failed layout, never the shell's bare dialog in its place (over the main window). The
# working window may show first, while the library is read: the failure is recorded in
# startup.log before the window turns to it.
failure_dialog() { xdotool search --onlyvisible --name '^Tolvek could not finish updating$' 2>/dev/null | head -n 1 | grep .; }
failure_recorded() { grep -q 'retryable=false' "$data/startup.log" 2>/dev/null; }
failure_shown() { failure_recorded && { window_with_role upgrade || failure_dialog; }; }
wait_for 90 "failed upgrade window" failure_shown
! failure_dialog >/dev/null || fail "the bare dialog shows in place of the failed layout"
upgrade=$(window_with_role upgrade)
hidden main || fail "the main window shows although the upgrade failed"
wait_for 10 "painted upgrade window" painted "$upgrade"
failed_layout() { geometry "$upgrade" && [ "$H" -eq 208 ]; }
wait_for 10 "the failed layout's height" failed_layout
sleep 1
geometry "$upgrade"
expect_eq "failed window width" "$W" 420
passed "failed window ${W}x${H}+$X+$Y; startup.log: $(tail -n 1 "$data/startup.log")"
# Quit ends the application with status 0.
xdotool mousemove $((X + W - 50)) $((Y + H - 28)) click 1
quit_ends_app

step upgrade-newer-library
# A library written by a later version: said so, left untouched, no failed update.
seeded_library 4
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')"
q "UPDATE meta SET value = '$((latest + 1))' WHERE key = 'schema_version'"
before=$(digest "$db")
start_app newer
newer_window() { xdotool search --onlyvisible --name "^Tolvek's library is from a newer version$" 2>/dev/null | head -n 1 | grep .; }
newer_shown() { window_with_role upgrade && newer_window; }
wait_for 90 "the window about a newer library" newer_shown
upgrade=$(window_with_role upgrade)
wait_for 10 "painted window about a newer library" painted "$upgrade"
hidden main || fail "the main window shows a library of a newer version"
! failure_dialog >/dev/null || fail "a newer library is shown as a failed update"
grep -q "retryable=false Tolvek's library was written by a newer version of Tolvek (library version $((latest + 1)); " "$data/startup.log" \
  || fail "startup.log: $(tail -n 1 "$data/startup.log" 2>&1)"
pass_and_close_upgrade "library version $((latest + 1)): $(tail -n 1 "$data/startup.log" | cut -c1-160)…"
[ "$(digest "$db")" = "$before" ] || fail "the library of a newer version was written to"
fi

# ======================= damaged: a library that must not be written =======================
# A meeting folder written by an earlier run, with its note.
meeting_folder() {
  mkdir -p "$HOME/Documents/Tolvek/2025-01-06 - Standup"
  echo "# Standup" >"$HOME/Documents/Tolvek/2025-01-06 - Standup/2025-01-06 - Standup.md"
}
# damage KIND: a page of the transcript segments or of the search index overwritten, or the
# file cut to half its length.
damage() {
  python3 - "$db" "$1" <<'PY'
import os, sqlite3, sys
path, kind = sys.argv[1], sys.argv[2]
if kind == "truncated":
    os.truncate(path, os.path.getsize(path) // 2)
    sys.exit(0)
db = sqlite3.connect(path)
size = db.execute("PRAGMA page_size").fetchone()[0]
table = {"segments": "segments", "search": "segment_search_segments"}[kind]
pages = [row[0] for row in db.execute("SELECT pageno FROM dbstat WHERE name = ? ORDER BY pageno", (table,))]
db.close()
page = pages[len(pages) // 2]
with open(path, "r+b") as file:
    file.seek((page - 1) * size)
    file.write(bytes((i * 37 + 11) % 256 for i in range(size)))
PY
}

# The shell's native dialog in place of the failed layout: a window of that title without
# the failed layout's role.
damaged_dialog() {
  local id
  for id in $(xdotool search --onlyvisible --name "^Tolvek's library is damaged$" 2>/dev/null || true); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"upgrade"' || { echo "$id"; return 0; }
  done
  return 1
}
damaged_shown() { window_with_role upgrade || damaged_dialog; }
# The failed layout of a damaged library, never the bare dialog, over no main window: sets
# `upgrade` to its window.
damaged_window_shown() {
  wait_for 90 "failed window for the damaged library" damaged_shown
  ! damaged_dialog >/dev/null || fail "the bare dialog shows in place of the failed layout"
  upgrade=$(window_with_role upgrade)
  wait_for 10 "painted failed window" painted "$upgrade"
  hidden main || fail "the main window shows a damaged library"
}
# hold_new_pages SECONDS: every web process the application starts after its first page's
# is stopped as soon as it is seen, and all of them go on SECONDS after the first was
# stopped, as new pages stall on a loaded machine. Prints the processes it held.
hold_new_pages() {
  local hold=$1 first="" until="" pid stopped=""
  while kill -0 "$app" 2>/dev/null; do
    for pid in $(pgrep -P "$app" -f WebKitWebProcess || true); do
      [ -n "$first" ] || first=$pid
      [ "$pid" != "$first" ] || continue
      case " $stopped " in *" $pid "*) continue ;; esac
      kill -STOP "$pid" 2>/dev/null && stopped="$stopped $pid"
      [ -n "$until" ] || until=$((SECONDS + hold))
    done
    [ -z "$until" ] || [ "$SECONDS" -lt "$until" ] || break
    sleep 0.02
  done
  # shellcheck disable=SC2086 # one argument per process
  [ -z "$stopped" ] || kill -CONT $stopped 2>/dev/null || true
  echo "$stopped"
}

if part damaged; then
scenario granted '[{"waitLine": "never"}]'
for kind in segments search truncated; do
  step "damaged-$kind"
  seeded_library 12
  q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')"
  meeting_folder
  damage "$kind"
  before=$(digest "$db")
  start_app "damaged-$kind"
  damaged_window_shown
  grep -q "retryable=false Tolvek's library is damaged: " "$data/startup.log" || fail "startup.log: $(cat "$data/startup.log" 2>&1)"
  copy=$(ls "$db".damaged-* 2>/dev/null | head -n 1)
  [ -n "$copy" ] || fail "no copy of the damaged library beside it: $(ls "$data")"
  [ "$(digest "$copy")" = "$before" ] || fail "the copy differs from the damaged library"
  grep -q "a copy of it is kept at $copy. Your meeting folder in $HOME/Documents/Tolvek is intact." "$data/startup.log" \
    || fail "the failure does not say where the copy is: $(tail -n 1 "$data/startup.log")"
  pass_and_close_upgrade "$(tail -n 1 "$data/startup.log" | cut -c1-160)…"
  [ "$(digest "$db")" = "$before" ] || fail "the damaged library was written to"
  [ "$(ls "$db".damaged-* | wc -l)" -eq 1 ] || fail "more than one copy: $(ls "$data")"
  [ -f "$HOME/Documents/Tolvek/2025-01-06 - Standup/2025-01-06 - Standup.md" ] || fail "the meeting folder was touched"
done

# The failed layout's page stalls for longer than a working window is waited for: the
# failure still shows in it, not in a bare dialog. Without meeting folders the failure
# does not call them intact.
step damaged-window-painting-late
seeded_library 12
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')"
damage truncated
start_app damaged-late
hold_new_pages 10 >"$work/held" &
holder=$!
damaged_window_shown
wait "$holder"
[ -s "$work/held" ] || fail "no page of the application was held"
grep -q "retryable=false Tolvek's library is damaged: " "$data/startup.log" || fail "startup.log: $(cat "$data/startup.log" 2>&1)"
! grep -q "intact" "$data/startup.log" || fail "meeting folders that do not exist are called intact: $(tail -n 1 "$data/startup.log")"
pass_and_close_upgrade "the failed layout after its page was held for 10 s (processes$(cat "$work/held"))"

# A second start while only the failure window shows, minimised: that window comes forward.
step damaged-second-start
seeded_library 12
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')"
damage truncated
start_app damaged-first
damaged_window_shown
first=$app
xdotool windowminimize "$upgrade"
wait_for 10 "the failure window minimised" hidden upgrade
second_log="$shots/tolvek-damaged-second.log"
second_status=0
timeout 60 "$work/app/tolvek" 2>"$second_log" || second_status=$?
expect_eq "exit status of the second start" "$second_status" 0
grep -q 'already running' "$second_log" || fail "the second start said: $(cat "$second_log")"
wait_for 20 "the failure window brought forward" window_with_role upgrade
upgrade=$(window_with_role upgrade)
wait_for 10 "painted failure window" painted "$upgrade"
hidden main || fail "the main window shows a damaged library"
kill -0 "$first" 2>/dev/null || fail "the first application ended"
pass_and_close_upgrade "the second start ended; the first one's failure window came forward from the taskbar"

step empty-library-asks
fresh_library
meeting_folder
: >"$db"
start_app empty-quit
library_dialog() { window_with_role library-missing; }
wait_for 60 "the question about the empty library" library_dialog
[ ! -s "$db" ] || fail "the empty library was written before the user answered"
sleep 1
passed "an empty tolvek.db beside a meeting folder: asked first"
activate "$(library_dialog)"
xdotool key --clearmodifiers Escape
quit_ends_app
[ -f "$db" ] && [ ! -s "$db" ] || fail "the empty library was replaced although the user quit"

step empty-library-new
start_app empty-new
wait_for 60 "the question about the empty library" library_dialog
activate "$(library_dialog)"
xdotool key --clearmodifiers alt+s
wait_for 90 "onboarding of the new library" window_with_role onboarding
[ "$(q "SELECT value FROM meta WHERE key = 'schema_version'")" = "$latest" ] || fail "no new library was made"
[ -f "$HOME/Documents/Tolvek/2025-01-06 - Standup/2025-01-06 - Standup.md" ] || fail "the meeting folder was touched"
passed "Start a new library: onboarding on a new library, the meeting folder as it was"
stop_app

step missing-library-asks
rm -f "$db"
start_app missing
wait_for 60 "the question about the missing library" library_dialog
sleep 1
passed "no tolvek.db beside a meeting folder: asked first"
activate "$(library_dialog)"
xdotool key --clearmodifiers Return
quit_ends_app
[ ! -e "$db" ] || fail "a library was made although the user quit"
fi

# ======================= instance: one application per library =======================
if part instance; then
step instance-recording
seeded_library 6
q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done'), ('auto_record', '1')"
rm -f "$work/gates"/*
scenario granted '[{"waitFile": "'"$(gate call)"'"}, {"out": {"event": "mic_active", "bundle_id": "us.zoom.Zoom", "app_name": "Zoom", "pid": 4242}}, {"waitLine": "never"}]'
start_app instance-first
wait_for 90 "main window" window_with_role main
main=$(window_with_role main)
wait_for 60 "painted main window" painted "$main"
touch "$(gate call)"
# This run's recorders only: other desktop tests beside this one start the same engine script.
recorders() {
  local count=0 pid
  for pid in $(pgrep -f 'tolvek-core.mjs record' || true); do
    grep -qzxF "TOLVEK_FAKE_ENGINE_SCENARIO=$TOLVEK_FAKE_ENGINE_SCENARIO" "/proc/$pid/environ" 2>/dev/null && count=$((count + 1))
  done
  echo "$count"
}
recording() { [ "$(q "SELECT count(*) FROM meetings WHERE status = 'recording'")" = 1 ] && [ "$(recorders)" = 1 ]; }
wait_for 60 "the call recorded" recording
first=$app
xdotool windowminimize "$main"
wait_for 10 "the main window minimised" hidden main
passed "recording the call; main window minimised"

step instance-second-start
statuses() { q "SELECT id || ' ' || status || ' ' || coalesce(error, '') FROM meetings ORDER BY id"; }
before=$(statuses)
second_log="$shots/tolvek-instance-second.log"
second_status=0
timeout 60 "$work/app/tolvek" 2>"$second_log" || second_status=$?
expect_eq "exit status of the second start" "$second_status" 0
grep -q 'already running' "$second_log" || fail "the second start said: $(cat "$second_log")"
wait_for 20 "the first main window brought forward" window_with_role main
sleep 2
kill -0 "$first" 2>/dev/null || fail "the first application ended"
expect_eq "recorders" "$(recorders)" 1
[ "$(statuses)" = "$before" ] || fail "the library changed: $(diff <(echo "$before") <(statuses))"
passed "the second start ended at once; the first one's window came forward and its recording goes on"
stop_app

step instance-after-the-first
start_app instance-again
wait_for 90 "main window of a start after the first ended" window_with_role main
wait_for 60 "painted main window" painted "$(window_with_role main)"
sleep 1
passed "the lock went with the first application"
stop_app

# A lock that cannot be taken: a dialog says why and the library is not opened, so a
# second start can never run beside the first as if it held the lock.
lock_dialog() { window_with_role library-lock; }
lock_refused() {
  local what=$1
  start_app "lock-$what"
  wait_for 60 "the dialog about the lock" lock_dialog
  sleep 1
  hidden main || fail "the main window shows without the lock"
  hidden onboarding || fail "onboarding shows without the lock"
  [ "$(digest "$db")" = "$before" ] || fail "the library was written without the lock"
  grep -q "$2" "$log" || fail "the refusal does not say why: $(cat "$log")"
  passed "no lock ($what): the dialog says why, the library untouched"
  activate "$(lock_dialog)"
  xdotool key --clearmodifiers Return
  quit_ends_app 1
}

step lock-is-a-folder
rm -f "$data/tolvek.lock"
mkdir "$data/tolvek.lock"
before=$(digest "$db")
lock_refused folder "The lock file $data/tolvek.lock could not be opened: Is a directory."
rmdir "$data/tolvek.lock"

step lock-is-a-link
rm -f "$data/tolvek.lock"
ln -s "$work/elsewhere.lock" "$data/tolvek.lock"
before=$(digest "$db")
lock_refused link "The lock file $data/tolvek.lock could not be opened: it is a symbolic link, not a file."
[ ! -e "$work/elsewhere.lock" ] || fail "the lock followed the link"
rm -f "$data/tolvek.lock"

# unwritable PATH MODE: PATH read-only for this user: MODE (0500, 0400) for a user, the
# immutable flag for root, whom permissions do not bind. writable PATH MODE undoes it.
unwritable() {
  if [ "$(id -u)" -eq 0 ]; then
    chattr +i "$1"
    trap "chattr -i '$1' 2>/dev/null; cleanup" EXIT
  else
    chmod "$2" "$1"
  fi
}
writable() { if [ "$(id -u)" -eq 0 ]; then chattr -i "$1"; else chmod "$2" "$1"; fi; }
unwritable_data() { unwritable "$data" 0500; }
writable_data() { writable "$data" 0700; }

step lock-in-an-unwritable-folder
rm -f "$data/tolvek.lock"
before=$(digest "$db")
unwritable_data
lock_refused unwritable "The lock file $data/tolvek.lock could not be opened: "
writable_data

# The lock file of an earlier run opens and locks in a folder that has become read-only
# since, where the library could not be written.
step lock-file-left-in-an-unwritable-folder
touch "$data/tolvek.lock"
before=$(digest "$db")
unwritable_data
lock_refused left-lock "The folder $data cannot be written: "
writable_data

# The library file read-only for its owner (immutable for root, whom modes do not bind): the
# start ends in a dialog that says so, before any window or recording, and leaves the file.
unwritable_library() { unwritable "$db" 0400; }
writable_library() { writable "$db" 0600; }
unwritable_dialog() { window_with_role library-unwritable; }
scenario granted '[{"waitLine": "never"}]'
for started_before in no yes; do
  step "library-unwritable-started-before-$started_before"
  seeded_library 6
  q "INSERT OR REPLACE INTO settings (key, value) VALUES ('onboarding_completed', '1'), ('onboarding_step', 'done')"
  if [ "$started_before" = yes ]; then
    start_app "unwritable-earlier"
    wait_for 90 "main window" window_with_role main
    stop_app
  fi
  before=$(digest "$db")
  unwritable_library
  start_app "unwritable-$started_before"
  wait_for 60 "the dialog about the library that cannot be written" unwritable_dialog
  sleep 1
  hidden main || fail "the main window shows a library that cannot be written"
  hidden onboarding || fail "onboarding shows a library that cannot be written"
  grep -q "tolvek: Tolvek's library file $db cannot be written: " "$log" || fail "standard error: $(cat "$log")"
  ! grep -qi "readonly database" "$log" || fail "SQLite's text reached the user: $(cat "$log")"
  passed "$(grep "cannot be written" "$log" | head -n 1)"
  activate "$(unwritable_dialog)"
  xdotool key --clearmodifiers Return
  quit_ends_app 1
  writable_library
  [ "$(digest "$db")" = "$before" ] || fail "the library was written"
done
fi

echo "small windows tour of $((SECONDS - started_at)) s, screenshots in $shots"
echo "$passes passed, 0 failed"
