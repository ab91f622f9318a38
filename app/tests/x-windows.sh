# Sourced by the scripts that drive the application under Xvfb.

# The application's X windows. xdotool's search gives up without a result when a window
# goes away while it walks the tree, as the shell's start-up makes and drops windows: an
# empty answer is asked again a few times before it counts.
tolvek_windows() {
  local ids try
  for try in 1 2 3; do
    ids=$(xdotool search --classname '^tolvek$' 2>/dev/null || true)
    [ -z "$ids" ] || break
    sleep 0.1
  done
  echo "$ids"
}

# The mapped X window of the application whose role is the window label $1; false when
# there is none.
window_with_role() {
  local id
  for id in $(tolvek_windows); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\"" || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable' || continue
    echo "$id"
    return 0
  done
  return 1
}
