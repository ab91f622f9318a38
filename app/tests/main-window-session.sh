#!/usr/bin/env bash
# main-window-session.sh TOLVEK SHOT_DIR [THEME]   (run inside xvfb-session.sh)
# A driven session on the seeded library's newest meeting ("Driven session", four known
# blocks): corrects a word, deletes and restores a block and names an unknown speaker,
# checking the database after each step; then types 2000 characters key by key into the
# meetings search and checks that the page is still there and answers. Exit status 1 when
# a step fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=main-window-lib.sh
source "$here/main-window-lib.sh"
start_main_window "$1" "$2" "${3:-light}"

failures=0
# check WHAT SQL EXPECTED: waits until the query answers EXPECTED (saves are asynchronous).
check() {
  local until=$((SECONDS + 30))
  while [ $SECONDS -lt $until ]; do
    if [ "$(db "$2")" = "$3" ]; then echo "$(date +%T) ok: $1"; sleep 1; return; fi
    sleep 0.3
  done
  echo "$(date +%T) FAILED: $1 (the database holds: $(db "$2"))"
  failures=$((failures + 1))
}
driven=$(db "SELECT id FROM meetings WHERE title = 'Driven session'")
first="SELECT %s FROM segments WHERE meeting_id = $driven AND start = 0"

click_at 600 36
key Return
sleep 3
shot session-start 0
# 1. Correct a word: double-click "legal" in the first block; C opens the editor.
xdotool mousemove --window "$main" 350 198 click --repeat 2 --delay 80 1
sleep 1
key c
xdotool key ctrl+a
type_text "counsel"
shot session-correcting 0
key Return
# A correction cuts the segment into pieces around the corrected word.
check "corrected a word" \
  "SELECT group_concat(text, ' ') FROM (SELECT text FROM segments WHERE meeting_id = $driven AND start < 3.5
     AND track = 'mic' AND deleted_at IS NULL ORDER BY start, id)" \
  "Can we get counsel to look at the new terms before Friday?"
# 2. Delete the first block with its button, then restore it with the same button.
shot session-corrected 0
click_at 1216 170
check "deleted a block" "$(printf "$first" "deleted_at IS NOT NULL")" 1
click_at 1210 170
check "restored the block" "$(printf "$first" "deleted_at IS NULL")" 1
# 3. Name the unknown SPEAKER_1 (fourth block) through the speaker editor.
shot session-restored 0
click_at 368 380
type_text "Ana"
key Return
shot session-speaker-editor 0
# The editor opens below the chip; its primary button assigns.
click_at 724 730
check "named the unknown speaker" \
  "SELECT sp.display_name FROM segments s JOIN speakers sp ON sp.id = s.speaker_id WHERE s.meeting_id = $driven AND s.start = 12" \
  "Ana Lima"
shot session-end 1

# 4. 2000 characters typed key by key into the meetings search.
click_at 293 23
key ctrl+f
shot long-search-start 0
words="budget covers the contractors until june and then "
text=""
while [ ${#text} -lt 2000 ]; do text+=$words; done
text=${text:0:2000}
TYPE_DELAY=5 type_text "$text"
sleep 3
shot long-search 1
if grep -q "the page of window main ended" "$log"; then
  echo "FAILED: the main page ended while typing into the search"
  failures=$((failures + 1))
else
  # The page still answers: Escape clears the search and the list shows again.
  key Escape
  key ctrl+2
  key ctrl+1
  shot after-long-search 1
  echo "ok: typed 2000 characters into the search"
fi

stop_main_window
echo "$failures failed"
[ "$failures" -eq 0 ]
