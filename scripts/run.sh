#!/usr/bin/env bash
# Installs what running needs, builds the program, echotap, the helpers and
# the staged bundle (not the tests), and starts the desktop shell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
bash scripts/build.sh run
exec build/Tolvane.app/Contents/MacOS/keelwork-wendle "$@"
