#!/usr/bin/env bash
# Echo reduction of echotap's PulseAudio engine on a real echo loop: a private
# PulseAudio daemon whose null sink's monitor is the capture source, so every
# played sample comes back as echo. Prints the reduction at 16 kHz (goal >= 20 dB).
# Run by hand: bash bench/echotap_echo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target echotap_echo_bench >/dev/null

runtime=$(mktemp -d)
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$runtime"
}
trap cleanup EXIT

cat >"$runtime/bench.pa" <<PA
load-module module-null-sink sink_name=echotap_bench rate=48000 channels=1
load-module module-native-protocol-unix auth-anonymous=1 socket=$runtime/native
set-default-sink echotap_bench
set-default-source echotap_bench.monitor
PA

# Its own runtime, state and home folders, no pid file: it never meets another
# PulseAudio on this machine.
export HOME="$runtime" XDG_RUNTIME_DIR="$runtime" PULSE_RUNTIME_PATH="$runtime" PULSE_STATE_PATH="$runtime"
pulseaudio --system=false -n -F "$runtime/bench.pa" --exit-idle-time=-1 --daemonize=no \
  --use-pid-file=false --log-target=file:"$runtime/daemon.log" &
daemon=$!
for _ in $(seq 1 100); do
  [ -S "$runtime/native" ] && break
  sleep 0.05
done
[ -S "$runtime/native" ] || { echo "PulseAudio did not start:"; cat "$runtime/daemon.log"; exit 1; }

"$BUILD_DIR/echotap/echotap_echo_bench" "unix:$runtime/native"
