#!/usr/bin/env bash
# main-window-tour.sh TOLVEK SHOT_DIR THEME   (run inside xvfb-session.sh)
# Seeds a realistic library (seed-library.py), starts the application and walks the main
# window with the keyboard, taking a screenshot of each screen: the meetings list, a
# transcript search, the three-hour meeting with its player and speaker lanes, the
# correction editor, the speaker directory, the shortcut sheet and some settings pages. Prints the time from opening the
# three-hour meeting to its first painted transcript blocks as a JSON line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=main-window-lib.sh
source "$here/main-window-lib.sh"
start_main_window "$1" "$2" "${3:-light}"

click_at 600 36
shot meetings-list 1
key ctrl+f
type_text "budget covers"
shot search 5
key Escape
key Escape
# The newest meeting: double-clicking a word and C open the correction editor.
key Return
sleep 4
xdotool mousemove --window "$main" 350 198 click --repeat 2 --delay 80 1
sleep 1
key c
shot correction-editor 1
key Escape
key Escape

# Time from opening the three-hour meeting to the first painted transcript block, seen
# from outside by polling the window's picture.
key ctrl+1
key ctrl+f
type_text "All-hands"
# Let the list settle after the typing, so the figure is the opening alone.
sleep 4
# The speaker map's "ME" badge (the strong green of colour slot 0) is drawn in the same
# commit as the first transcript blocks.
if [ "$size" = 1280x780 ]; then
  painted=$(python3 "$here/wait-pixel.py" "$main" 240 729 60 xdotool mousemove --window "$main" 326 183 click 1) ||
    { echo "FAILED: the transcript was not drawn"; exit 1; }
  echo "{\"what\":\"transcript first paint, 3 h meeting\",\"value\":$painted,\"unit\":\"ms\",\"theme\":\"$theme\"}"
else
  # The badge is measured where the usual size draws it.
  click_at 326 183
fi
shot meeting-detail 4
# Scrolling the long transcript with the mouse wheel, a few screens down.
for _ in 1 2 3 4 5; do xdotool mousemove --window "$main" 700 400 click 5 click 5 click 5 click 5 click 5; sleep 0.2; done
shot meeting-scrolled 3
key ctrl+f
sleep 0.5
type_text "customers"
key Return
shot meeting-find 4
key Escape
sleep 2
key ctrl+2
shot speakers 5
# The shortcut sheet, and the Keyboard settings page.
key question
shot shortcut-sheet 2
key Escape
key ctrl+comma
sleep 1
# The settings pages below are clicked at places measured at the tour's usual size; other
# sizes see only the pages reached through the settings' search.
if [ "$size" = 1280x780 ]; then
click_at 231 523
shot keyboard-settings 2
# Recording Ctrl+1 for "Go to Speakers" makes it conflict with "Go to Meetings".
click_at 689 283
shot keyboard-recording 1
key ctrl+1
shot keyboard-conflict 1
bindings=$(db "SELECT value FROM settings WHERE key = 'keyboard_bindings'")
[ "$bindings" = '{"navigation.speakers":"Control+Digit1"}' ] || { echo "FAILED: keyboard_bindings is $bindings"; exit 1; }
click_at 258 384
shot speaker-matching 2
# Dragging the automatic threshold's thumb from 70 % to about 80 % saves it on release.
xdotool mousemove --window "$main" 873 254 mousedown 1
for x in 890 910 929; do xdotool mousemove --window "$main" $x 254; sleep 0.1; done
shot speaker-matching-drag 0
xdotool mouseup 1
sleep 1
auto=$(db "SELECT value FROM settings WHERE key = 'speaker_match_auto'")
awk -v a="$auto" 'BEGIN { exit !(a >= 0.77 && a <= 0.83) }' || { echo "FAILED: speaker_match_auto is $auto"; exit 1; }
shot speaker-matching-saved 1
# The Dictionary page of the seeded rules: the explanation, the letter index and the
# letter groups; then its editor of a new rule, a modal that holds the focus.
key ctrl+f
type_text "Dictionary"
key Return
shot dictionary 2
# Scrolled to its end, the page shows "Add rule" under the last group.
for _ in 1 2 3 4 5 6; do xdotool mousemove --window "$main" 750 500 click 5 click 5 click 5 click 5 click 5; sleep 0.2; done
sleep 1
click_at 460 661
shot dictionary-add-rule 1
key Escape
# The General page: on X11 "Hide widget from screen sharing" is off and disabled, with why.
key ctrl+f
type_text "Taskbar presence"
key Return
shot general 2
fi
# More pages: through the settings' search at the usual size, and through their places in
# the settings' list, measured, at the smallest.
settings_page() {
  if [ "$size" = 1280x780 ]; then
    key ctrl+f
    sleep 1
    type_text "$1"
    sleep 1
    key Return
  else
    click_at "$3" "$4"
  fi
  shot "$2" 3
}
[ "$size" = 1280x780 ] || sleep 3
settings_page "Recording limits" recording-limits 64 255
settings_page "Dictionary" dictionary-top 77 366
settings_page "About" about 63 533
stop_main_window
