#!/usr/bin/env bash
# A stand-in for the engine in the shell's tests; the first argument picks what it does.
case "${1:-}" in
  pieces)
    # Half lines, a character cut between two writes, and a burst on standard error.
    printf '{"event":"started",'
    sleep 0.05
    printf '"mic":true}\n{"event":"level","name":"caf\xc3'
    sleep 0.05
    printf '\xa9"}\n'
    for i in $(seq 1 400); do printf 'warning %03d: the microphone is quiet\n' "$i"; done >&2
    exit 3
    ;;
  echo)
    exec cat
    ;;
  record)
    if [ "${2:-}" = --ignore-stop ]; then
      # A recorder that ignores both "stop" and SIGINT.
      trap '' INT
      echo '{"event":"started"}'
      while true; do read -r -t 0.05 line || true; done
    fi
    # "stop" finishes the recording; SIGINT too. The reads time out so that the trap runs
    # between two of them, however a read that a signal arrives in ends. A read that times
    # out part way through a line (a loaded machine) hands over what it got: it is kept.
    trap 'echo "{\"event\":\"interrupted\"}"; exit 130' INT
    echo '{"event":"started"}'
    got=""
    while true; do
      status=0
      part=""
      read -r -t 0.05 part || status=$?
      got="$got$part"
      # A timeout (above 128) only comes round again.
      if [ "$status" -gt 128 ]; then continue; fi
      if [ "$status" -eq 0 ] && [ "$got" = stop ]; then echo '{"event":"stopped"}'; exit 0; fi
      # End of input ends the recorder.
      if [ "$status" -ne 0 ]; then break; fi
      got=""
    done
    ;;
  *)
    echo "fake engine: nothing to do for ${1:-(no command)}" >&2
    exit 2
    ;;
esac
