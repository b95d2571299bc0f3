#!/usr/bin/env bash
# Runs one test command on a virtual display of its own:
#   display_run.sh [options] [--] <command> [args...]
# --screen WxHxD    the screen (default 1280x900x24)
# --session-bus     a private session bus around the command
# --private-net     in a private network namespace when the system allows
#                   one (WENDLE_PRIVATE_NET=1 then tells the test so): there a
#                   web port can be one the shell grants commands to without
#                   touching any port of the machine
# --private-home    HOME, the XDG folders and the data folder in a temporary
#                   folder (WENDLE_TEST_TMP) removed afterwards
# --accessibility   keeps the accessibility bridge (with a session bus);
#                   exits 77 (skipped) without the accessibility bus launcher
# --env NAME=VALUE  one more variable for the command
# Listing a GoogleTest program's cases (--gtest_list_tests) runs it as it is:
# listing starts no display.
#
# The display: the server picks a free number itself and names it
# (-displayfd), by binding its sockets, which only one server can do; a
# number guessed from /tmp/.X*-lock files (xvfb-run -a) races with every
# other run starting at once, and servers started with -displayfd write no
# lock file for it to see. In a private network namespace the server's
# abstract socket is private too, so it also gets a private /tmp/.X11-unix:
# with the shared one, it and a server outside could take the same number,
# and each would replace the other's socket file on start and delete it on
# exit, leaving clients that connect by path with a wrong server or none;
# and both would compile their keymaps into the same file (see below).
set -uo pipefail

screen=1280x900x24
session_bus=0
private_net=0
private_home=0
accessibility=0
inside_net=0
extra_env=()
while (($# > 0)); do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --session-bus) session_bus=1; shift ;;
    --private-net) private_net=1; shift ;;
    --private-home) private_home=1; shift ;;
    --accessibility) accessibility=1; session_bus=1; shift ;;
    --env) extra_env+=("$2"); shift 2 ;;
    --inside-private-net) inside_net=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "display_run: no command" >&2
  exit 2
fi

case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac

if ((private_net && !inside_net)); then
  if unshare -n -m true 2>/dev/null; then
    options=(--screen "$screen" --inside-private-net)
    ((session_bus)) && options+=(--session-bus)
    ((private_home)) && options+=(--private-home)
    ((accessibility)) && options+=(--accessibility)
    for assignment in "${extra_env[@]}"; do options+=(--env "$assignment"); done
    # unshare makes the new mount namespace's mounts private: the folder
    # mounted below is seen by this run only.
    exec unshare -n -m bash "$0" "${options[@]}" -- "$@"
  fi
fi
if ((inside_net)); then
  ip link set lo up || exit 1
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 display-run /tmp/.X11-unix || exit 1
  # The server compiles its keymap into /var/lib/xkb/server-<number>.xkm at
  # start and again at every reset (whenever its last client leaves), and
  # reads and deletes it there: a server with the same number in another
  # namespace would overwrite or delete it under this one, which then ends
  # ("Failed to load XKB keymap"), and every later connection fails.
  if [ -d /var/lib/xkb ]; then
    mount -t tmpfs display-run-xkb /var/lib/xkb || exit 1
  fi
  export WENDLE_PRIVATE_NET=1
fi

if ((accessibility)); then
  if [ ! -x /usr/libexec/at-spi-bus-launcher ] || ! command -v dbus-run-session >/dev/null; then
    echo "skipped: no accessibility bus launcher (at-spi2-core) or dbus-run-session"
    exit 77
  fi
  unset NO_AT_BRIDGE AT_SPI_BUS_ADDRESS
else
  # No accessibility bus in the virtual session.
  export NO_AT_BRIDGE=1
fi

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

if ((private_home)); then
  tmp="$work/tmp"
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
    XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime" KEELWORK_DATA_DIR="$tmp/keelwork"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" \
    "$KEELWORK_DATA_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset KEELWORK_WEB_PORT
  export WENDLE_TEST_TMP="$tmp"
fi

mkfifo "$work/display"
# -noreset: by default the server resets whenever its last client leaves,
# and every reset runs xkbcomp again; a test that polls the display with
# short connections while its program is not yet connected would have the
# server fork one per poll, and one that fails (a loaded machine, a clash
# over its output file) ends the server for the rest of the test.
Xvfb -displayfd 3 -noreset -screen 0 "$screen" -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! read -r -t 60 number <"$work/display"; then
  echo "display_run: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"

for assignment in "${extra_env[@]}"; do export "${assignment?}"; done
command=("$@")
((session_bus)) && command=(dbus-run-session -- "$@")
"${command[@]}" </dev/null
