# Sourced by the scripts that drive the application under Xvfb step by step (the small
# windows tour, the whole road). The sourcing script sets `shots`, `work` and `db` and
# defines `fail`; this gives the run's state, its cleanup, numbered steps with a
# screenshot each and library queries.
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

# Ends the application as the session would; anything but a clean exit fails the run.
stop_app() {
  kill -TERM "$app"
  local status=0
  wait "$app" || status=$?
  app=""
  [ "$status" -eq 0 ] || fail "tolvek exit status $status after SIGTERM"
}
shot() { import -window root "$shots/$(printf %02d "$step_no")-$1.png"; }
step() {
  step_no=$((step_no + 1))
  step_name=$1
  echo "step $step_no $step_name ($((SECONDS - started_at)) s)"
}
q() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }

# shellcheck source=app/tests/x-windows.sh
. "$(dirname "${BASH_SOURCE[0]}")/x-windows.sh"
