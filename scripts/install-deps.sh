#!/usr/bin/env bash
# Installs the Debian packages the build needs:
#   install-deps.sh run    what building and running the program needs (scripts/run.sh)
#   install-deps.sh test   that and what the tests need (the default; scripts/test.sh)
# Runs as root (or through sudo) on a fresh machine with no standard input.
# When another package manager (an unattended upgrade, a second apt) holds
# the package locks, it waits up to APT_LOCK_TIMEOUT seconds (default 600)
# and says what it waits for, instead of failing at once.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
LOCK_TIMEOUT=${APT_LOCK_TIMEOUT:-600}

# What building and running the program needs: the compiler and build
# tools, the libraries the program, echotap and vision-ocr link, the OCR
# languages, the CJK font, and the programs the running shell starts (node for
# the bundled stand-in server, ffmpeg for the microphone recorder, ps, kill,
# lsof).
run_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libarchive-dev
  libbrotli-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri
  # The menus and dialogs speak Chinese by default: a small CJK font.
  fonts-wqy-microhei
  libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev
  # Calendars: iCalendar, and ICU's table of Windows zone names.
  libical-dev libicu-dev
  libxss-dev libgdk-pixbuf-2.0-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-chi-sim libleptonica-dev libatspi2.0-dev libxi-dev libxcomposite-dev libxcb-composite0-dev libxcb-shape0-dev libx11-xcb-dev libxrandr-dev libxcb-res0-dev
  libcanberra-dev sound-theme-freedesktop
  libwebrtc-audio-processing-dev libspeexdsp-dev libpulse-dev ffmpeg
  nodejs lsof procps
)
# What the tests add: GoogleTest, the virtual display and its tools, the
# stand-in services (sound server, notification service, session bus), the
# independent readers and signers, and the sanitizer and fuzzing builds.
test_packages=(
  git minisign sqlite3
  googletest libgtest-dev libgmock-dev
  pulseaudio pulseaudio-utils
  xvfb xauth xdotool x11-utils imagemagick xcompmgr
  openbox
  psmisc libcpp-httplib-dev dbus dbus-x11 dunst libnotify-bin at-spi2-core
  # The fly-in benchmark's anchor (bench/appshot_flight.sh): a screenshot
  # tool and a picture viewer.
  maim feh
  # The OCR benchmark's peer: the Tesseract command line.
  tesseract-ocr
  # Sanitizer and fuzzing builds (scripts/sanitize.sh, scripts/fuzz.sh): the
  # compiler, its sanitizer runtimes and libFuzzer, and llvm-symbolizer.
  clang-19 libclang-rt-19-dev llvm-19
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
esac

# apt's own locks; each is an fcntl lock on the whole file.
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# "pid N (program)" of the process holding a lock, or nothing. lsof's lock
# field is "W" (or "w") for a write lock.
lock_holder() {
  command -v lsof >/dev/null 2>&1 || return 0
  $SUDO lsof -F pcl "$1" 2>/dev/null | awk '
    /^p/ { pid = substr($0, 2) } /^c/ { cmd = substr($0, 2) }
    /^l[Ww]$/ { print "pid " pid " (" cmd ")"; exit }' || true
}

# Says which locks are held and by whom before apt waits on them.
note_held_locks() {
  local lock holder
  for lock in "${locks[@]}"; do
    [ -e "$lock" ] || continue
    holder=$(lock_holder "$lock")
    if [ -n "$holder" ]; then
      echo "install-deps: waiting (up to ${LOCK_TIMEOUT}s) for the package lock $lock held by $holder" >&2
    fi
  done
}

# apt-get with the lock wait: install waits for dpkg's locks itself
# (DPkg::Lock::Timeout); update does not wait for the lists lock, so a run
# that failed on a held lock is tried again until the time-out. apt's own
# error names the lock and its holder.
apt_get() {
  local deadline=$((SECONDS + LOCK_TIMEOUT)) err rc held last=""
  err=$(mktemp)
  note_held_locks
  while :; do
    rc=0
    $SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_TIMEOUT" "$@" 2>"$err" || rc=$?
    held=$(grep -m1 "Could not get lock" "$err" || true)
    if [ "$rc" -ne 0 ] && [ -n "$held" ] && [ "$SECONDS" -lt "$deadline" ]; then
      if [ "$held" != "$last" ]; then
        echo "install-deps: waiting (up to ${LOCK_TIMEOUT}s) for another package manager: ${held#E: }" >&2
        last=$held
      fi
      sleep 3
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] && [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
  # Installing needs root; without sudo there is no way to become it here.
  echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps: installing them needs root, and sudo is not installed: run this script as root," >&2
  echo "  for example: su -c 'bash $0 ${1:-test}'" >&2
  exit 1
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
