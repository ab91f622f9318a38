# Sourced by meeting-road.sh for TOLVEK_AUDIO_BACKEND=pulse: a private headless sound
# server and a call on it. Uses `fail` and `helpers` of the sourcing script.

# start_pulse_server DIR: "test_sink" (the speakers; its monitor is the system audio),
# "mic_feed" and "test_mic" (what is played into mic_feed comes out of the microphone).
# Exports the variables its clients need, for the shell and the engine alike.
start_pulse_server() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/config" "$dir/runtime" "$dir/state"
  chmod 700 "$dir/runtime"
  # Without norewinds monitor recordings start late and come out short.
  cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=test_sink norewinds=1 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=mic_feed norewinds=1
load-module module-remap-source source_name=test_mic master=mic_feed.monitor source_properties=device.description=Microphone
set-default-sink test_sink
set-default-source test_mic
EOF
  (
    unset DISPLAY DBUS_SESSION_BUS_ADDRESS
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/runtime" \
      PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state"
    exec pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
      --use-pid-file=no --realtime=no --high-priority=no >"$dir/server.log" 2>&1
  ) &
  helpers+=($!)
  export PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie"
  # A failed load-module does not stop the daemon: wait for the devices, not the socket.
  local deadline=$((SECONDS + 20))
  until pactl list short sources 2>/dev/null | grep -q test_mic; do
    [ $SECONDS -lt $deadline ] || fail "the sound server has no test_mic: $(cat "$dir/server.log")"
    sleep 0.2
  done
}

# start_call SECONDS: two synthetic voices, the remote one played to the speakers and the
# local one into the microphone, and the meeting application, which records from the
# microphone for SECONDS and then lets it go. The voices are steady tones in the bands of
# the generated diarizer (110 Hz near, 170 Hz far).
start_call() {
  local seconds=$1
  local voice
  for voice in "mic_feed 110" "test_sink 170"; do
    set -- $voice
    sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth $((seconds + 60)) sine "$2" vol 0.3 |
      pacat --playback -d "$1" --rate 48000 --channels 1 --format s16le --client-name "voice-$2" &
    helpers+=($!)
  done
  timeout "$seconds" parec -d test_mic --client-name Zoom >/dev/null &
  helpers+=($!)
}
