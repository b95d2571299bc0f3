#!/bin/bash
# Runs one real-program case on a virtual display of its own (with a private
# session bus when the first argument is --session-bus), inside a private
# network namespace when the system allows one: there the web port of window
# "main" can be one that the shell grants its commands to, without touching
# any port of the machine. Listing the cases needs none of them.
bus=()
if [ "$1" = "--session-bus" ]; then
  bus=(dbus-run-session --)
  shift
fi
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
export NO_AT_BRIDGE=1
first=$((300 + RANDOM % 600))
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && export WENDLE_PRIVATE_NET=1 &&
    exec xvfb-run -a -n "$0" -s "-screen 0 1280x900x24 -nolisten tcp" "$@"' "$first" "${bus[@]}" "$@" </dev/null
fi
exec xvfb-run -a -n "$first" -s "-screen 0 1280x900x24 -nolisten tcp" "${bus[@]}" "$@" </dev/null
