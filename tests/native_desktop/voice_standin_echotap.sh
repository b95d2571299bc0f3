#!/usr/bin/env bash
# A stand-in for echotap that misbehaves on purpose, picked by
# STANDIN_ECHOTAP_MODE. It records its pid and arguments in STANDIN_ECHOTAP_LOG.
up="" down=""
while [ $# -gt 0 ]; do
  case "$1" in
    --upstream-fifo) up="$2"; shift 2 ;;
    --downstream-fifo) down="$2"; shift 2 ;;
    *) shift ;;
  esac
done
[ -n "$STANDIN_ECHOTAP_LOG" ] && echo "$$" >>"$STANDIN_ECHOTAP_LOG"
echo "stand-in starting in mode $STANDIN_ECHOTAP_MODE" >&2
case "$STANDIN_ECHOTAP_MODE" in
  exit-before-open) exit 0 ;;
  hang-before-open) exec sleep 600 ;;
esac
# echotap's order: upstream for writing, then downstream for reading.
exec 3>"$up"
exec 4<"$down"
case "$STANDIN_ECHOTAP_MODE" in
  error-before-ready)
    printf '\x04\x0d\x00\x00\x00no microphone' >&3
    exec sleep 600 ;;
  pulse-refused)
    # echotap's Linux engine without a sound server.
    printf '\x04\x1e\x00\x00\x00PulseAudio: Connection refused' >&3
    exec sleep 600 ;;
  never-ready)
    exec sleep 600 ;;
  never-reads)
    # Ready, then reads neither playback nor commands, and ignores SIGTERM.
    printf '\x03\x00\x00\x00\x00' >&3
    trap '' TERM
    exec sleep 600 ;;
  ready-then-exit-on-clear)
    printf '\x03\x00\x00\x00\x00' >&3
    while IFS= read -r line; do
      [ "$line" = clear ] && exit 1
    done
    exit 0 ;;
esac
exit 2
