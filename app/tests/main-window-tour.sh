#!/usr/bin/env bash
# main-window-tour.sh TOLVEK SHOT_DIR THEME   (run inside xvfb-session.sh)
# Seeds a realistic library (seed-library.py), starts the application and walks the main
# window with the keyboard, taking a screenshot of each screen: the meetings list, a
# transcript search, the three-hour meeting with its player and speaker lanes, the
# correction editor and the speaker directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
shots=$2
theme=${3:-light}
mkdir -p "$shots"
data="$XDG_DATA_HOME/dev.tolvek.app"
mkdir -p "$data"
rm -f "$data/tolvek.db"
python3 "$here/seed-library.py" "$data/tolvek.db" --long --theme "$theme"
log="$shots/tolvek-$theme.log"
"$binary" 2>"$log" &
app=$!
trap 'kill "$app" 2>/dev/null || true' EXIT

window_with_role() {
  local id
  for id in $(xdotool search --classname '^tolvek$' 2>/dev/null || true); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable' || continue
    echo "$id"
    return
  done
}

main=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ] && [ -z "$main" ]; do
  main=$(window_with_role main)
  sleep 0.2
done
[ -n "$main" ] || { echo "FAILED: no main window"; cat "$log"; exit 1; }
xdotool windowsize "$main" 1280 800 windowmove "$main" 0 0
xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"

key() { xdotool key --clearmodifiers "$@"; sleep "${PAUSE:-0.6}"; }
type_text() { xdotool type --delay 40 "$1"; sleep 0.8; }
# WebKit takes keys only once the page has been clicked.
click_at() { xdotool mousemove --window "$main" "$1" "$2" click 1; sleep 0.6; }
shot() { sleep "${2:-1}"; import -window "$main" "$shots/$1-$theme.png"; echo "shot $shots/$1-$theme.png"; }

# The first start writes every meeting's note; the list shows once that is done.
expected=$(sqlite3 "$data/tolvek.db" "SELECT COUNT(*) FROM meetings WHERE status = 'ready'")
started=$SECONDS
deadline=$((SECONDS + 300))
while [ $SECONDS -lt $deadline ]; do
  written=$( (find "$HOME/Documents/Tolvek" -name transcript.json 2>/dev/null || true) | wc -l)
  [ "$written" -ge "$expected" ] && break
  sleep 1
done
echo "notes written: $written of $expected in $((SECONDS - started)) s"
sleep 6
click_at 600 70
shot meetings-list 1
key ctrl+f
type_text "budget covers"
shot search 1.5
key Escape
key Escape
key Return
sleep 4
# A driven session on a short meeting, checking the database after each step.
db() { sqlite3 "$data/tolvek.db" "$1"; }
driven=$(db "SELECT id FROM meetings WHERE title = 'Driven session'")
check() {
  local until=$((SECONDS + 90))
  while [ $SECONDS -lt $until ]; do
    if [ "$(db "$2")" = "$3" ]; then echo "ok: $1"; sleep 1; return; fi
    sleep 0.3
  done
  echo "FAILED: $1 ($(db "$2"))"
}
# 1. Correct a word: double-click "legal" in the first block; C opens the editor.
xdotool mousemove --window "$main" 350 232 click --repeat 2 --delay 80 1
sleep 1
key c
shot correction-editor 1
xdotool key ctrl+a
type_text "counsel"
key Return
check "corrected a word" "SELECT text FROM segments WHERE meeting_id = $driven AND start = 0" "Can we get counsel to look at the new terms before Friday?"
# 2. Delete the first block with its button, then restore it with the same button.
click_at 1216 204
check "deleted a segment" "SELECT deleted_at IS NOT NULL FROM segments WHERE meeting_id = $driven AND start = 0" 1
click_at 1210 204
check "restored the segment" "SELECT deleted_at IS NULL FROM segments WHERE meeting_id = $driven AND start = 0" 1
# 3. Name the unknown SPEAKER_1 (fourth block) through the speaker editor.
shot driven-meeting 1
click_at 368 414
type_text "Ana"
key Return
shot speaker-editor 1
key Tab
key Return
check "reassigned a speaker" "SELECT sp.display_name FROM segments s JOIN speakers sp ON sp.id = s.speaker_id WHERE s.meeting_id = $driven AND s.start = 12" "Ana Lima"
shot speaker-assigned 1
key Escape
# Time from opening the three-hour meeting to the first painted transcript block, seen
# from outside by polling the window's picture.
key ctrl+1
key ctrl+f
type_text "All-hands"
sleep 1
opened=$(date +%s%N)
xdotool mousemove --window "$main" 326 217 click 1
deadline=$((SECONDS + 60))
# The speaker map's "ME" badge (the strong green of colour slot 0) is drawn in the same
# commit as the first transcript blocks.
while [ $SECONDS -lt $deadline ]; do
  import -window "$main" -crop 3x3+239+748 +repage "$shots/poll.png"
  rgb=$(convert "$shots/poll.png" -scale 1x1 -format "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]" info:)
  awk -v c="$rgb" 'BEGIN { split(c, v, " "); exit !(v[2] > v[1] + 30 && v[2] > v[3] + 10) }' && break
done
painted=$(date +%s%N)
echo "{\"what\":\"transcript first paint, 3 h meeting\",\"value\":$(( (painted - opened) / 1000000 )),\"unit\":\"ms\",\"theme\":\"$theme\"}"
rm -f "$shots/poll.png"
shot meeting-detail 8
key ctrl+f
sleep 0.5
type_text "customers"
key Return
shot meeting-find 1
key Escape
key ctrl+2
shot speakers 2
kill -TERM "$app"
wait "$app" || true
trap - EXIT
