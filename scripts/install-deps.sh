#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Runs as root (or through sudo) on a fresh machine with no standard input.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev minisign
  libbrotli-dev libsqlite3-dev sqlite3
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri
  libayatana-appindicator3-dev libnotify-dev libkeybinder-3.0-dev
  libical-dev
  libxss-dev libgdk-pixbuf-2.0-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-chi-sim libleptonica-dev libatspi2.0-dev libxi-dev libxcomposite-dev libxcb-composite0-dev libx11-xcb-dev
  libcanberra-dev sound-theme-freedesktop
  libwebrtc-audio-processing-dev libspeexdsp-dev libpulse-dev pulseaudio pulseaudio-utils ffmpeg
  googletest libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-utils imagemagick xcompmgr
  nodejs lsof procps psmisc libcpp-httplib-dev dbus dbus-x11 dunst libnotify-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
