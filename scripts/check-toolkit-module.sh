#!/usr/bin/env bash
# The toolkit module's boundary: of the project's own code, the module may
# take only core, platform and the Linux base from the program (its GTK forms
# and the backend choice it holds itself). Refuses a module that leaves
# undefined a function or object that another of the project's libraries
# defines, naming each one.
#   check-toolkit-module.sh MODULE BUILD_DIR
set -euo pipefail
module=$1 build=$2
allowed='^libwendle_(core|platform|platform_linux_base|platform_linux|backend_select)\.a$'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --undefined-only "$module" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$tmp/taken"
: >"$tmp/refused"
while IFS= read -r archive; do
  name=$(basename "$archive")
  [[ $name =~ $allowed ]] && continue
  # Strong definitions only: an inline function's or a template's copy is
  # everybody's.
  nm --defined-only "$archive" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ {print $3}' | sort -u >"$tmp/defs"
  comm -12 "$tmp/taken" "$tmp/defs" | while IFS= read -r symbol; do
    echo "$name: $(c++filt "$symbol")" >>"$tmp/refused"
  done
done < <(find "$build" -name 'libwendle_*.a' | sort)
if [ -s "$tmp/refused" ]; then
  echo "the toolkit module takes what only core and platform may give it:" >&2
  sed 's/^/  /' "$tmp/refused" >&2
  exit 1
fi
echo "toolkit module: takes $(wc -l <"$tmp/taken") names, none beyond core and platform"
