#!/usr/bin/env bash
# The toolkit module's boundary: of the project's own code, the module may
# take only core (its file reader and writer included), platform and the
# Linux base from the program (its GTK forms
# and the backend choice it holds itself). Refuses a module that leaves
# undefined a function or object that another of the project's libraries
# defines, naming each one.
#   check-toolkit-module.sh MODULE BUILD_DIR
set -euo pipefail
module=$1 build=$2
allowed='^libwendle_(core|file_read|platform|platform_linux_base|platform_linux|backend_select)\.a$'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --undefined-only "$module" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$tmp/taken"
: >"$tmp/refused"
while IFS= read -r archive; do
  name=$(basename "$archive")
  [[ $name =~ $allowed ]] && continue
  # Weak and template definitions count too: the module is built hidden, so
  # it makes its own copy of every inline or template code it uses, and
  # one it leaves undefined can only come from the program.
  nm --defined-only "$archive" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBRWVu]$/ {print $3}' | sort -u >"$tmp/defs"
  comm -12 "$tmp/taken" "$tmp/defs" | while IFS= read -r symbol; do
    echo "$name: $(c++filt "$symbol")" >>"$tmp/refused"
  done
done < <(find "$build" -name 'libwendle_*.a' | sort)
# Its one entry; the linker's own marks of the data's end are no export.
nm -D --defined-only "$module" | awk '{print $NF}' | grep -vxE 'wendle_toolkit_entry|_edata|_end|__bss_start|_init|_fini' |
  while IFS= read -r symbol; do
    echo "exported: $(c++filt "$symbol")" >>"$tmp/refused"
  done || true
if [ -s "$tmp/refused" ]; then
  echo "the toolkit module takes what only core and platform may give it, or exports more than its entry:" >&2
  sed 's/^/  /' "$tmp/refused" >&2
  exit 1
fi
echo "toolkit module: exports its entry only, takes $(wc -l <"$tmp/taken") names, none beyond core and platform"
