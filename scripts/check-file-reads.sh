#!/usr/bin/env bash
# Checks that every file read under src/ and echotap/ goes through the one
# reader (src/core/file_read.*) and every file written goes through the one
# writer (src/core/file_write.* for a file written in place, and
# src/core/file_replace.* for one replaced whole or made new): a file stream
# (std::ifstream, std::ofstream, std::fstream, a filebuf), fopen, an open()
# or openat() of a file, creat(), an istreambuf_iterator, std::filesystem's
# copy_file, or a toolkit's save to a file name (gdk_pixbuf_save,
# g_file_set_contents, cairo_surface_write_to_png, ...) is refused anywhere
# else. Such readers and writers wait on a named pipe put at the name, follow
# a link into /dev/zero or a device, and read a file of any size; the reader
# and the writer do none of that. Left alone: opens of folders (O_DIRECTORY,
# O_PATH), the kernel's own files (a "/proc/ path in the statement),
# "/dev/null" (a child's empty input or output), and the few exceptions
# listed first in the program below. Prints the offending lines and exits 1;
# with --root DIR, checks DIR's tree instead.
exec python3 - "$(cd "$(dirname "$0")/.." && pwd)" "$@" <<'PY'
import pathlib
import re
import sys

# The reader itself, and what may read a file its own way: the file, a piece
# of the offending statement, and why.
ALLOWED = [
    ("src/core/file_read.cpp", "", "the reader"),
    ("src/core/file_write.cpp", "", "the writer"),
    ("src/core/file_replace.cpp", "O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK",
     "a new file, never one that is there"),
    ("src/native_desktop/voice_capture.cpp", "::open(downstream.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)",
     "the voice downstream named pipe, written as one"),
    ("echotap/echotap.cpp", "open_retrying(arguments.upstreamFifoPath, O_WRONLY)",
     "echotap's own named pipes: it waits on them for the shell, on purpose"),
    ("src/context/asset_gen_main.cpp", "std::ofstream out(tmp, std::ios::binary | std::ios::trunc)",
     "the build's generator, writing into the build tree"),
    ("echotap/echotap.cpp", "::open(path.c_str(), flags | O_CLOEXEC)",
     "echotap's own named pipes: it waits on them for the shell, on purpose"),
    ("src/native_desktop/voice_upstream.cpp", "::open(upstream_path.c_str(), O_RDONLY | O_NONBLOCK",
     "the voice upstream named pipe, read as one"),
    ("src/native_desktop/recorder_audio.cpp", "::open(path.c_str(), O_RDONLY | O_NONBLOCK",
     "the audio capture named pipe, read as one"),
    ("src/core/file_replace.cpp", "::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK",
     "a fresh file of ours, looked at and renamed, never read"),
    ("src/core/file_replace.cpp", "::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)",
     "the copy being written, opened to hold its lock, never read"),
    ("src/core/file_replace.cpp", "::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK",
     "a copy a killed write left, opened to try its lock before it is removed, never read"),
    ("src/platform/linux/port_listeners_proc.cpp", "::open(path.c_str(), O_RDONLY | O_CLOEXEC)",
     "the kernel's socket tables under /proc"),
]

SOURCES = {".h", ".hpp", ".cpp", ".cc", ".c", ".mm", ".in"}
STREAM = re.compile(r"\b(?:basic_ifstream|basic_ofstream|basic_fstream|ifstream|ofstream|fstream|basic_filebuf|filebuf)\b")
FOPEN = re.compile(r"\b(?:fopen|freopen|fopen64|fdopen)\s*\(")
OPEN = re.compile(r"(?<![\w.>:])(?:::)?(?:open|openat|open64|creat|creat64)\s*\(")
ITER = re.compile(r"\bistreambuf_iterator\b")
SAVE = re.compile(r"\b(?:copy_file|gdk_pixbuf_save|gdk_pixbuf_savev|g_file_set_contents|g_file_set_contents_full|"
                  r"g_file_replace|g_file_replace_contents|g_file_create|g_file_append_to|"
                  r"cairo_surface_write_to_png|png_image_write_to_file)\s*\(")
WRITE_MODE = re.compile(r',\s*"[wa][^"]*"\s*\)')
WRITE_FLAGS = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_APPEND", "O_TRUNC"}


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
        return "reads or writes a file through a file stream"
    if kind == "save":
        return "writes a file by its name through a library"
    if kind == "iter":
        if "std::cin" in stmt:
            return None
        return "reads a file through istreambuf_iterator"
    args = call_arguments(text, match.end() - 1)
    if kind == "fopen":
        if match.group(0).startswith("fdopen"):
            return None  # a descriptor already opened, by the reader or the writer
        if WRITE_MODE.search("(" + args + ")"):
            return "opens a file for writing with fopen"
        return "opens a file for reading with fopen"
    if not args.strip():
        return None  # a declaration or a call of a function of ours named open
    if match.group(0).lstrip(":").startswith("creat"):
        return "opens a file for writing with creat()"
    flags = set(re.findall(r"\bO_[A-Z_]+\b", args))
    if flags & {"O_DIRECTORY", "O_PATH"}:
        return None
    if flags & WRITE_FLAGS:
        return "opens a file for writing with open()"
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
            for kind, pattern in (("stream", STREAM), ("fopen", FOPEN), ("open", OPEN), ("iter", ITER),
                                  ("save", SAVE)):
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
                    through = ("core/file_read.h or core/file_write.h" if kind == "stream"
                               else "core/file_write.h" if "writ" in why else "core/file_read.h")
                    problems.append(f"{rel}:{number}: {why}, not through {through}: {line.strip()}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} file read(s) or write(s) outside the reader and the writer; read through "
              "core::read_file, write through core::open_file_for_writing or core::replace_file (or add a "
              "named exception to scripts/check-file-reads.sh with its reason)", file=sys.stderr)
        return 1
    return 0


sys.exit(main())
PY
