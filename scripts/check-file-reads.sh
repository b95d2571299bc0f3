#!/usr/bin/env bash
# Checks that every file read under src/ and echotap/ goes through the one
# reader (src/core/file_read.*): a std::ifstream or std::fstream, a filebuf,
# fopen for reading, an open() or openat() for reading, or an
# istreambuf_iterator is refused anywhere else. Such readers wait on a named
# pipe put at the name, follow a link into /dev/zero, and read a file of any
# size; the reader does none of that. Left alone: opens of folders
# (O_DIRECTORY, O_PATH), opens that write or make a file (O_WRONLY, O_CREAT,
# fopen "w"/"a"), the kernel's own files (a "/proc/ path in the statement),
# "/dev/null" (a child's empty input), and the few exceptions listed first in
# the program below. Prints the
# offending lines and exits 1; with --root DIR, checks DIR's tree instead.
exec python3 - "$(cd "$(dirname "$0")/.." && pwd)" "$@" <<'PY'
import pathlib
import re
import sys

# The reader itself, and what may read a file its own way: the file, a piece
# of the offending statement, and why.
ALLOWED = [
    ("src/core/file_read.cpp", "", "the reader"),
    ("echotap/echotap.cpp", "::open(path.c_str(), flags | O_CLOEXEC)",
     "echotap's own named pipes: it waits on them for the shell, on purpose"),
    ("src/native_desktop/voice_upstream.cpp", "::open(upstream_path.c_str(), O_RDONLY | O_NONBLOCK",
     "the voice upstream named pipe, read as one"),
    ("src/native_desktop/recorder_audio.cpp", "::open(path.c_str(), O_RDONLY | O_NONBLOCK",
     "the audio capture named pipe, read as one"),
    ("src/core/file_replace.cpp", "::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK",
     "a fresh file of ours, looked at and renamed, never read"),
    ("src/platform/linux/port_listeners_proc.cpp", "::open(path.c_str(), O_RDONLY | O_CLOEXEC)",
     "the kernel's socket tables under /proc"),
]

SOURCES = {".h", ".hpp", ".cpp", ".cc", ".c", ".mm", ".in"}
STREAM = re.compile(r"\b(?:basic_ifstream|basic_fstream|ifstream|fstream|basic_filebuf|filebuf)\b")
FOPEN = re.compile(r"\b(?:fopen|freopen|fopen64)\s*\(")
OPEN = re.compile(r"(?<![\w.>:])(?:::)?(?:open|openat|open64)\s*\(")
ITER = re.compile(r"\bistreambuf_iterator\b")
WRITE_MODE = re.compile(r',\s*"[wa][^"+]*"\s*\)')


# A string or character literal (to the closing quote, or to the end of
# its line when it has none), a line comment, or a block comment, found in
# one pass of one pattern.
TOKEN = re.compile(r"""(["'])(?:\\[\s\S]|(?!\1)[^\\\n])*(?:\1|\n)?|//[^\n]*|/\*[\s\S]*?(?:\*/|\Z)""")


def strip_comments(text):
    """The text with comments blanked (line breaks kept), strings kept."""
    def blank(match):
        token = match.group(0)
        return token if token[0] in "\"'" else re.sub(r"[^\n]", " ", token)
    return TOKEN.sub(blank, text)


def call_arguments(text, start):
    """The text between the parenthesis at `start` and its match."""
    depth, i = 0, start
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        i += 1
    return text[start + 1:]


def statement(text, at):
    """The statement around `at`: from the previous ';', '{' or '}' to the next ';'."""
    begin = max(text.rfind(ch, 0, at) for ch in ";{}") + 1
    end = text.find(";", at)
    return text[begin:len(text) if end < 0 else end]


def refusal(text, match, kind):
    """Why this use reads a file outside the reader, or None."""
    stmt = statement(text, match.start())
    if '"/proc/' in stmt or '"/dev/null"' in stmt:
        return None
    if kind == "stream":
        return "reads a file through a file stream"
    if kind == "iter":
        if "std::cin" in stmt:
            return None
        return "reads a file through istreambuf_iterator"
    args = call_arguments(text, match.end() - 1)
    if kind == "fopen":
        if WRITE_MODE.search("(" + args + ")"):
            return None
        return "opens a file for reading with fopen"
    if not args.strip():
        return None  # a declaration or a call of a function of ours named open
    flags = set(re.findall(r"\bO_[A-Z_]+\b", args))
    if flags & {"O_DIRECTORY", "O_PATH", "O_WRONLY", "O_CREAT"}:
        return None
    if not flags and args.count(",") == 0:
        return None  # open(target): an opener of ours, not the system's
    return "opens a file for reading with open()"


def allowed(rel, stmt):
    for path, piece, _ in ALLOWED:
        if rel == path and piece in stmt:
            return True
    return False


def main():
    repo = pathlib.Path(sys.argv[1])
    args = sys.argv[2:]
    if args[:1] == ["--root"] and len(args) > 1:
        repo = pathlib.Path(args[1])
    problems = []
    for top in ("src", "echotap"):
        for path in sorted((repo / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(repo).as_posix()
            text = strip_comments(path.read_text(errors="replace"))
            for kind, pattern in (("stream", STREAM), ("fopen", FOPEN), ("open", OPEN), ("iter", ITER)):
                for match in pattern.finditer(text):
                    line_start = text.rfind("\n", 0, match.start()) + 1
                    line_end = text.find("\n", match.start())
                    line = text[line_start:len(text) if line_end < 0 else line_end]
                    if line.lstrip().startswith("#"):
                        continue  # #include <fstream>, for the writers
                    why = refusal(text, match, kind)
                    if why is None or allowed(rel, statement(text, match.start())):
                        continue
                    number = text.count("\n", 0, match.start()) + 1
                    problems.append(f"{rel}:{number}: {why}, not through core/file_read.h: {line.strip()}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} file read(s) outside the reader; read through core::read_file (or add a "
              "named exception to scripts/check-file-reads.sh with its reason)", file=sys.stderr)
        return 1
    return 0


sys.exit(main())
PY
