# Sourced by the scripts that drive the application under Xvfb.

# The mapped X window of the application whose role is the window label $1; false when
# there is none.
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
