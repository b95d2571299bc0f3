#pragma once
// The one way the shell, its plug-ins and echotap read a file: only a
// regular file is read (a named pipe, a device, a folder or a socket at the
// name is refused without being waited on or opened), and never more than a
// limit that fits the file. Whatever is put at a name of the data folder,
// the read answers at once and its memory stays bounded.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace core {

enum class ReadFault {
  missing,      // nothing at the name
  not_a_file,   // a named pipe, a device, a folder, a socket
  too_large,    // more than the limit the reader was given
  unreadable,   // any other error of the system
};

struct ReadFailure {
  ReadFault fault = ReadFault::unreadable;
  std::string path;
  // What is wrong, without the path: "is a named pipe, not a regular file",
  // "is larger than 4096 bytes", or the system's text ("Permission denied").
  std::string reason;
  // The system's error number behind it, when there is one: a folder is
  // EISDIR and a refused link ELOOP, as opening them would have said.
  int error = 0;

  // "{path} {reason}" (a system's text after a colon): one clear line.
  std::string text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

// A regular file opened for reading, for a reader that needs the file itself
// (reads at offsets, hands it to a library).
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // its number of names
};

enum class LastLink { follow, refuse };

// Opens only a regular file, without waiting. `LastLink::refuse` refuses a
// link at the last step of the path (a path a client sent).
ReadResult<RegularFile> open_regular_file(const std::filesystem::path& path, LastLink last = LastLink::follow);

// The rest of an opened file; more than `limit` bytes is refused as too large.
ReadResult<std::string> read_file(RegularFile& file, const std::filesystem::path& path, std::size_t limit);

// The whole file; one larger than `limit` bytes is refused as too large.
ReadResult<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// A part of a file that may be longer than what is read of it.
struct FilePart {
  std::string text;
  std::uint64_t size = 0;  // the file's whole size, as it was opened
  bool cut = false;        // more was there than was read
};

// At most `limit` bytes from the start of the file; the rest is left unread.
ReadResult<FilePart> read_file_head(const std::filesystem::path& path, std::size_t limit);

// At most the last `limit` bytes of the file, and none before byte `from`.
ReadResult<FilePart> read_file_tail(const std::filesystem::path& path, std::size_t limit, std::uint64_t from = 0);

// What a file-system entry that is no regular file is, for a message: "a
// named pipe", "a folder", "a device", "a socket".
std::string_view file_kind(mode_t mode);

// Says on standard error, in one line, why a file was not read and what was
// made of it ("treated as absent"). Says nothing of a missing file: that is
// the usual case, not a fault.
void report_unread_file(const ReadFailure& failure, std::string_view treated_as);

}  // namespace core
