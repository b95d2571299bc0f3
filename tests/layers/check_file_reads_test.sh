#!/usr/bin/env bash
# Runs scripts/check-file-reads.sh on a tree of its own that holds the probes
# (each row: the file it goes into, the code, and whether the check must
# refuse it, with a word of the reason it must give), each in a file of its
# own beside the file it names. The check looks at each file on its own, so
# one run over the probes shows what each adds to any tree, without reading
# the whole source once for each row (scripts/test.sh checks the real tree):
# a probe must be refused exactly once, or not at all; a second run over the
# probes that pass must pass.
set -uo pipefail
repo=${1:?usage: check_file_reads_test.sh <repo>}
check="$repo/scripts/check-file-reads.sh"
failures=0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src" "$scratch/echotap"

# file ~ code (\n for a line break) ~ refused or passes ~ a word the refusal names
cases=(
  "appshots/reads_probe.cpp~std::ifstream in(path, std::ios::binary);~refused~file stream"
  "native_desktop/reads_probe.cpp~std::fstream io(path, std::ios::in);~refused~file stream"
  "core/reads_probe.cpp~std::filebuf buffer;~refused~file stream"
  "webserver_supervise/reads_probe.cpp~std::FILE* f = std::fopen(p.c_str(), \"rb\");~refused~fopen"
  "webserver_supervise/reads_probe.cpp~std::FILE* f = fopen(p.c_str(), \"r+\");~refused~fopen"
  "quit_guard/reads_probe.cpp~core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));~refused~open()"
  "quit_guard/reads_probe.cpp~int fd = openat(dir, name, O_RDWR);~refused~open()"
  "quit_guard/reads_probe.cpp~int fd = ::open(p.c_str(),\\n               O_RDONLY | O_NONBLOCK);~refused~open()"
  "quit_guard/reads_probe.cpp~int fd = ::open(p.c_str(), flags);~refused~open()"
  "shell_records/reads_probe.cpp~std::string text((std::istreambuf_iterator<char>(in)), {});~refused~istreambuf_iterator"
  "../echotap/reads_probe.cpp~std::ifstream in(path);~refused~file stream"
  "appshots/reads_probe.cpp~core::UniqueFd fifo(::open(upstream_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));~refused~open()"
  "appshots/writes_probe.cpp~std::ofstream out(path, std::ios::binary);~refused~file stream"
  "native_desktop/writes_probe.cpp~std::FILE* f = std::fopen(p.c_str(), \"wb\");~refused~for writing with fopen"
  "native_desktop/writes_probe.cpp~std::FILE* f = fopen(p.c_str(), \"a+\");~refused~for writing with fopen"
  "shell_records/writes_probe.cpp~int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);~refused~for writing with open()"
  "platform/linux/writes_probe.cpp~int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);~refused~for writing with open()"
  "webserver_supervise/writes_probe.cpp~int fd = openat(dir, name, O_WRONLY | O_TRUNC);~refused~for writing with open()"
  "core/writes_probe.cpp~int fd = ::creat(p.c_str(), 0600);~refused~creat()"
  "native_desktop/writes_probe.cpp~std::filesystem::copy_file(from, to);~refused~through a library"
  "platform/linux/writes_probe.cpp~gdk_pixbuf_save(pixbuf, path.c_str(), \"png\", nullptr, nullptr);~refused~through a library"
  "platform/linux/writes_probe.cpp~g_file_set_contents(path, text, -1, nullptr);~refused~through a library"
  "../echotap/writes_probe.cpp~int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);~refused~for writing with open()"
  "appshots/writes_probe.cpp~gdk_pixbuf_save_to_buffer(pixbuf, &out, &size, \"png\", nullptr, nullptr);~passes~"
  "appshots/writes_probe.cpp~auto fd = core::open_file_for_writing(path, core::WriteAccess::append);~passes~"
  "appshots/writes_probe.cpp~int fd = ::open(\"/dev/null\", O_WRONLY | O_CLOEXEC);~passes~"
  "appshots/reads_probe.cpp~int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);~passes~"
  "appshots/reads_probe.cpp~std::ifstream in(\"/proc/\" + std::to_string(pid) + \"/comm\");~passes~"
  "appshots/reads_probe.cpp~// std::ifstream in(path);~passes~"
  "appshots/reads_probe.cpp~#include <fstream>~passes~"
  "appshots/reads_probe.cpp~if (auto opened = opener->open(url); !opened) return;~passes~"
  "appshots/reads_probe.cpp~auto text = core::read_file(path, 4096);~passes~"
)

# The row's own file: the one the row names, with the row's number.
probe_of() { printf '%s' "${1%.cpp}_$2.cpp"; }

n=0
for row in "${cases[@]}"; do
  IFS='~' read -r file code _ _ <<<"$row"
  target="$scratch/src/$(probe_of "$file" "$n")"
  mkdir -p "$(dirname "$target")"
  printf '%b\n' "$code" >"$target"
  n=$((n + 1))
done
out=$(bash "$check" --root "$scratch" 2>/dev/null)
status=$?
refused=0
n=0
for row in "${cases[@]}"; do
  IFS='~' read -r file code expect reason <<<"$row"
  shown="src/$(probe_of "$file" "$n")"
  [[ $file == ../* ]] && shown=$(probe_of "${file#../}" "$n")
  added=$(grep -F "$shown:" <<<"$out" || true)
  if [[ $expect == refused ]]; then
    refused=$((refused + 1))
    if ! grep -qF "$reason" <<<"$added" || [[ $(grep -c . <<<"$added") -ne 1 ]]; then
      echo "FAIL: $file: '$code' not refused once, naming the file and \"$reason\":"
      echo "$added"
      failures=$((failures + 1))
    fi
    rm -f "$scratch/src/$(probe_of "$file" "$n")"
  elif [[ -n $added ]]; then
    echo "FAIL: $file: '$code' was refused:"
    echo "$added"
    failures=$((failures + 1))
  fi
  n=$((n + 1))
done
# Nothing but the probes' own refusals, and a failing status with them.
if [[ $status -eq 0 || $(grep -c . <<<"$out") -ne $refused ]]; then
  echo "FAIL: the run over every probe exited $status with:"
  echo "$out"
  failures=$((failures + 1))
fi
# Left: the probes that pass, which the check passes.
if ! rest=$(bash "$check" --root "$scratch" 2>&1) || [[ -n $rest ]]; then
  echo "FAIL: the probes that pass were refused:"
  echo "$rest"
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-file-reads: every read outside the reader and every write outside the writer is refused, and nothing else"
