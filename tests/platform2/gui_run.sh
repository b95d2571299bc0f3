#!/bin/sh
# Runs one GUI test case on a virtual display of its own (with a private
# session bus when the first argument is --session-bus); listing the cases
# needs neither.
bus=""
if [ "$1" = "--session-bus" ]; then
  bus="dbus-run-session --"
  shift
fi
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" $bus "$@"
