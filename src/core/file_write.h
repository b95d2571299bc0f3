#pragma once
// The one way the shell, its plug-ins and echotap open a file to write into
// it in place (logs that are appended to, lock files): only a regular file
// that is there, or a new one, is written. A named pipe, a device, a folder
// or a socket at the name is refused without being opened or waited on, so
// a writer answers at once whatever is put at a name it writes. Files that
// are replaced whole go through core/file_replace.h.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/fd.h"
#include "core/file_read.h"
#include "core/result.h"

namespace core {

enum class WriteAccess {
  append,           // write only, every write at the end
  append_existing,  // as append, to a file that is there: none is made
  read_write,       // read and write in place (a lock file)
};

// Opens the regular file at `path`, or creates it with `mode` (but for
// `append_existing`); one that is
// there and open to others beyond `mode` is narrowed to it. The descriptor
// is close-on-exec and blocking. `LastLink::refuse` refuses a link at the
// last step of the path. The error is one line: "{path} is a named pipe,
// not a regular file" (a link, a folder, a device, a socket alike), or the
// system's text ("Permission denied").
Result<UniqueFd> open_file_for_writing(const std::filesystem::path& path, WriteAccess access, mode_t mode = 0600,
                                       LastLink last = LastLink::refuse);

// Appends `bytes` to the file opened as above (made with `mode` when
// missing), then closes it. The error is as above, or the system's text of
// the write.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                      LastLink last = LastLink::refuse);

// For a library that opens a file by its name itself (SQLite, a toolkit):
// nothing is at `path`, or a regular file is. The error is as above.
Status check_writable_name(const std::filesystem::path& path, LastLink last = LastLink::refuse);

}  // namespace core
