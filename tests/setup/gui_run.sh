#!/bin/bash
# Runs one real-program test case on a virtual display of its own; listing
# the cases needs none.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
export NO_AT_BRIDGE=1
# The server picks a free display itself and names it (-displayfd): runs that
# start together can never share one, as guessed numbers could.
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$fifo_dir/display" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$fifo_dir"; }
trap cleanup EXIT
read -r -t 60 number <"$fifo_dir/display" || { echo "gui_run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
"$@" </dev/null
