#!/usr/bin/env bash
# Installs what the program needs, builds, and starts the desktop shell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec build/Tolvane.app/Contents/MacOS/keelwork-wendle "$@"
