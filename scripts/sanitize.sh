#!/usr/bin/env bash
# Builds the suite a second time with clang-19 under sanitizers and runs it:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, every test;
#   build-tsan/  ThreadSanitizer: mode "tsan" runs every test without the
#                "gui" label, mode "tsan-gui" the tests that need a display
#                (each on a virtual display of its own, as in the suite). GTK
#                and WebKit are not built for ThreadSanitizer: what happens
#                inside them is suppressed by library (scripts/sanitize/
#                tsan.supp), never a report in our own code.
# Fails when a test fails or when any sanitizer wrote a report, including a
# report from a child program a test started (reports go to files, not to the
# child's standard error, so a test that ignores its child's output cannot
# hide one).
#
# The AddressSanitizer tree also carries the fuzz targets (tests/fuzz), with
# the coverage instrumentation libFuzzer needs; scripts/fuzz.sh uses it.
#
#   bash scripts/sanitize.sh                    asan, tsan and tsan-gui
#   bash scripts/sanitize.sh asan               one mode
#   bash scripts/sanitize.sh tsan -R echotap    extra arguments go to ctest
#   bash scripts/sanitize.sh --build-only asan  build, run nothing
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# llvm-symbolizer turns the reports' addresses into file and line.
export PATH=/usr/lib/llvm-19/bin:$PATH

build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
modes=(asan tsan tsan-gui)
if [ $# -gt 0 ] && { [ "$1" = asan ] || [ "$1" = tsan ] || [ "$1" = tsan-gui ]; }; then
  modes=("$1"); shift
fi
jobs=${JOBS:-$(nproc)}

export CC=${SANITIZE_CC:-clang-19}
export CXX=${SANITIZE_CXX:-clang++-19}

configure_and_build() {
  local dir=$1 flags=$2
  # Debug keeps the assertions; its own "-g" would undo the line tables
  # chosen in the flags, so it adds nothing.
  # The compiler is chosen once: naming it again on a configured tree makes
  # CMake throw the cache away and rebuild everything.
  local compiler=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    compiler=(-DCMAKE_C_COMPILER="$(command -v "$CC")" -DCMAKE_CXX_COMPILER="$(command -v "$CXX")")
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${compiler[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS_DEBUG= \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DWENDLE_FUZZ="$3" -DWENDLE_GUI_TESTS="$4" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# Line tables are all a report needs for file and line; full debug
# information makes the objects several times larger and the links slower.
common="-O1 -gline-tables-only -fno-omit-frame-pointer"
status=0
for mode in "${modes[@]}"; do
  dir=build-${mode%-gui}
  reports=$root/$dir/sanitizer-reports
  # The display tests keep their reports apart from the other run's.
  if [ "$mode" = tsan-gui ]; then reports=$reports-gui; fi
  case $mode in
    asan)
      flags="$common -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"
      fuzz=ON
      gui=ON
      labels=()
      ;;
    tsan | tsan-gui)
      flags="$common -fsanitize=thread"
      fuzz=OFF
      gui=ON
      if [ "$mode" = tsan ]; then labels=(-LE gui); else labels=(-L gui); fi
      ;;
  esac
  echo "== $mode: building $dir"
  start=$(date +%s)
  configure_and_build "$dir" "$flags" "$fuzz" "$gui"
  if [ "$build_only" = 1 ]; then continue; fi
  rm -rf "$reports"; mkdir -p "$reports"

  supp=$root/scripts/sanitize

  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$supp/tsan.supp:second_deadlock_stack=1:halt_on_error=0"
  # The display tests end the real program in ways that leave by _exit by
  # design: its display torn down under it (Xlib ends the process from
  # whichever thread notices), the exit watchdog. A thread that had ended but
  # was not yet joined then counts as a "thread leak". That the program joins
  # every worker when it leaves main is checked by QuitProgram.*, and the
  # run without a display still reports leaks.
  if [ "$mode" = tsan-gui ]; then TSAN_OPTIONS="$TSAN_OPTIONS:report_thread_leaks=0"; fi

  echo "== $mode: running the suite"
  HOME=$(mktemp -d) ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 \
    ${labels[@]+"${labels[@]}"} "$@" || status=1
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

  # A test that signals the program's whole process group also ends the
  # symbolizer the runtime keeps as a child; what the runtime then writes
  # about its pipe to it is no finding. A report beside such lines still is.
  found=""
  for f in $(find "$reports" -type f -size +0 | sort); do
    if grep -qvE "^==[0-9]+==WARNING: Can't (read from|write to) symbolizer at fd [0-9]+$" "$f"; then
      found="$found $f"
    else
      echo "== $mode: only the lost symbolizer's pipe in $f"
    fi
  done
  if [ -n "$found" ]; then
    echo "== $mode: sanitizer reports:"
    for f in $found; do echo "--- $f"; cat "$f"; done
    status=1
  fi
  echo "== $mode: $(( $(date +%s) - start )) s"
done
exit $status
