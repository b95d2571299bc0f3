#!/bin/bash
# Runs one GUI test case on a virtual display of its own (with a private
# session bus when the first argument is --session-bus); listing the cases
# needs neither.
bus=()
if [ "$1" = "--session-bus" ]; then
  bus=(dbus-run-session --)
  shift
fi
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
# No accessibility bus in the virtual session.
export NO_AT_BRIDGE=1
# Concurrent runs would all start their search for a free display at the
# same number.
first=$((300 + RANDOM % 600))
exec xvfb-run -a -n "$first" -s "-screen 0 1280x800x24 -nolisten tcp" "${bus[@]}" "$@" </dev/null
