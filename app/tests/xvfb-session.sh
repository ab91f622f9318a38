#!/usr/bin/env bash
# xvfb-session.sh COMMAND [ARGS...]
# Runs COMMAND on a private X server (Xvfb, 1280x800, 24 bits) with the openbox window
# manager, in a fresh HOME and XDG folders under a temp dir, and stops everything after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TOLVEK_XVFB_INNER:-}" ]; then
  # A stray /.flatpak-info makes WebKit believe it runs in a sandbox; pages then never load.
  rm -f /.flatpak-info
  unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
  root=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-xvfb.XXXXXX")
  # WebKit's helper processes can outlive the application by a moment, still writing their
  # caches: a second removal after they have gone.
  trap 'rm -rf "$root" 2>/dev/null || { sleep 2; rm -rf "$root"; }' EXIT
  mkdir -p "$root/home/Documents" "$root/data" "$root/config" "$root/cache" "$root/runtime"
  chmod 700 "$root/runtime"
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" TOLVEK_XVFB_INNER=1
  # The server picks a free display itself and says which (-displayfd), so sessions started
  # at the same moment never share one. Only clients holding the session's cookie connect.
  # No key repeat (-r): on a loaded machine a synthetic key's release can come late enough
  # for the server to repeat the key, and typed text gains letters.
  export XAUTHORITY="$root/Xauthority"
  cookie=$(mcookie)
  touch "$root/server-auth" "$XAUTHORITY"
  xauth -q -f "$root/server-auth" add :0 . "$cookie"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -r -nolisten tcp -auth "$root/server-auth" 3>"$root/display" \
    >"$root/xvfb.log" 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$root" 2>/dev/null || { sleep 2; rm -rf "$root"; }' EXIT
  for _ in $(seq 1 600); do
    [ -s "$root/display" ] && break
    if ! kill -0 "$server" 2>/dev/null; then
      echo "Xvfb did not start:" >&2
      cat "$root/xvfb.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  display=$(head -n 1 "$root/display")
  if [ -z "$display" ]; then
    echo "Xvfb gave no display within a minute" >&2
    exit 1
  fi
  xauth -q add ":$display" . "$cookie"
  export DISPLAY=":$display"
  status=0
  "$here/xvfb-session.sh" "$@" || status=$?
  exit $status
fi

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
cleanup() { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; }
trap cleanup EXIT
# The window manager is ready once it has announced itself on the root window.
for _ in $(seq 1 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
  sleep 0.05
done
"$@"
