#!/bin/bash
# Runs one real-program test case on a virtual display of its own; listing
# the cases needs none.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
export NO_AT_BRIDGE=1
# Concurrent runs would all start their search for a free display at the
# same number.
first=$((300 + RANDOM % 600))
exec xvfb-run -a -n "$first" -s "-screen 0 1280x900x24 -nolisten tcp" "$@" </dev/null
