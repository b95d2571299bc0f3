#!/bin/bash
# Runs one real-program case on a virtual display of its own with a private
# session bus, inside a private network namespace when the system allows one:
# there window "main" can use a web port that the shell grants commands to
# without touching any port of the machine. Listing the cases needs none.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
export NO_AT_BRIDGE=1
first=$((300 + RANDOM % 600))
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && export WENDLE_PRIVATE_NET=1 &&
    exec xvfb-run -a -n "$0" -s "-screen 0 1280x900x24 -nolisten tcp" dbus-run-session -- "$@"' "$first" "$@" </dev/null
fi
exec xvfb-run -a -n "$first" -s "-screen 0 1280x900x24 -nolisten tcp" dbus-run-session -- "$@" </dev/null
