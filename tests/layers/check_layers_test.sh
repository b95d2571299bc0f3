#!/usr/bin/env bash
# Runs scripts/check-layers.sh on the real tree (it must pass) and on a copy
# of src/ given one include at a time (each row: the file it goes into, the
# include line, and whether the check must refuse it, with a word of the
# reason it must give).
set -uo pipefail
repo=${1:?usage: check_layers_test.sh <repo>}
check="$repo/scripts/check-layers.sh"
failures=0

if ! out=$(bash "$check" 2>&1); then
  echo "FAIL: the real tree is refused:"
  echo "$out"
  failures=$((failures + 1))
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$repo/src" "$scratch/src"
linux_header=$(cd "$scratch/src/platform/linux" && ls ./*.h | head -n1)
linux_header=${linux_header#./}

# file | include line | refused or passes | a word the refusal names
cases=(
  "appshots/layers_probe.cpp|#include \"../main/main_window.h\"|refused|floor above"
  "appshots/layers_probe.cpp|#include \"../core/result.h\"|refused|relative to this file"
  "appshots/layers_probe.cpp|#include <core/result.h>|refused|angle brackets"
  "main/layers_probe.cpp|#include <main/main_window.h>|refused|angle brackets"
  "context/layers_probe.cpp|#include \"platform/linux/$linux_header\"|refused|picks the backend"
  "shell_records/layers_probe.cpp|#include \"platform/linux/$linux_header\"|refused|picks the backend"
  "main/layers_probe.cpp|#include \"platform/linux/$linux_header\"|refused|picks the backend"
  "agent_halo/layers_probe.cpp|#include \"platform/sim/sim_application.h\"|refused|picks the backend"
  "platform/layers_probe.cpp|#include \"linux/$linux_header\"|refused|platform interfaces name no backend"
  "platform/commands/layers_probe.cpp|#include \"platform/sim/sim_application.h\"|refused|platform interfaces name no backend"
  "appshots/layers_probe.cpp|#include \"../../tests/support/temp_dir.h\"|refused|climbs out of src/"
  "core/layers_probe.cpp|#include \"shell_records/shell_event_log.h\"|refused|floor above"
  "webserver_supervise/layers_probe.cpp|#include \"quit_guard/quit_shell.h\"|refused|folder cycle"
  "agent_halo/layers_probe.cpp|#include \"appshots/ocr_recogniser.h\"|passes|"
  "appshots/layers_probe.cpp|#include \"core/result.h\"|passes|"
  "appshots/layers_probe.cpp|#include <vector>|passes|"
  "appshots/layers_probe.cpp|#include <gtk/gtk.h>|passes|"
  "platform/linux/layers_probe.cpp|#include \"platform/linux/$linux_header\"|passes|"
  "main/backend_select.cpp|#include \"platform/linux/$linux_header\"|passes|"
)

for row in "${cases[@]}"; do
  IFS='|' read -r file line expect reason <<<"$row"
  target="$scratch/src/$file"
  saved=""
  [[ -f "$target" ]] && saved=$(cat "$target")
  printf '%s\n' "$line" >>"$target"
  out=$(bash "$check" --root "$scratch" 2>&1)
  status=$?
  if [[ $expect == refused ]]; then
    if [[ $status -eq 0 ]]; then
      echo "FAIL: $file: '$line' passed the check"
      failures=$((failures + 1))
    elif ! grep -qF "src/$file" <<<"$out" || ! grep -qF "$reason" <<<"$out"; then
      echo "FAIL: $file: '$line' refused without naming the file and \"$reason\":"
      echo "$out"
      failures=$((failures + 1))
    fi
  elif [[ $status -ne 0 ]]; then
    echo "FAIL: $file: '$line' was refused:"
    echo "$out"
    failures=$((failures + 1))
  fi
  if [[ -n $saved ]]; then printf '%s\n' "$saved" >"$target"; else rm -f "$target"; fi
done

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-layers: the real tree passes and every refused include is refused"
