#pragma once
// Replaces a file's whole content at once: the new content goes to a new file
// of its own beside the target, which is then renamed over it. A reader (or a
// crash) sees the old content or the new, never a truncated file, and two
// writers at the same time each leave one whole version.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace core {

// `mode` is the new file's permission bits. On failure the error is the
// system's text (strerror) and the target is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode, bool sync = false);

// Removes the copies `replace_file` left in `folder` for the targets whose
// names `target` accepts: only files of that name's form (".{name}.XXXXXX"),
// of this user, with one link, that no `replace_file` holds (a writer killed
// before its rename left them). Answers what was removed.
std::vector<std::filesystem::path> remove_replace_copies(const std::filesystem::path& folder,
                                                         const std::function<bool(std::string_view)>& target);

// Whether a file of ours may take the name: nothing is there, or a regular
// file of this user with one link. A named pipe, a device, a folder, a link,
// or a file that is also reachable by another name was put there by someone
// else, and is refused: "{path} is not a file of ours".
Status check_replaceable(const std::filesystem::path& path);

// Creates `path` as a new file holding `bytes`: never one that exists, never
// through a link, and never waiting on whatever holds the name. The error is
// the system's text.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The content of the regular file at `path`, at most `limit` bytes, or
// nothing when it cannot be read. Never waits on whatever holds the name: a
// named pipe or a device there reads as nothing, as a missing file does.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// A file that another hand writes to a path (a program, a library), put in
// place of `target` only once it is whole. It is written into a folder made
// for it alone beside the target, where nothing but what the writer leaves
// can be found, so the writer can neither block on nor write through whatever
// lies at the target's name. The folder is locked for as long as it is in
// use; one left unlocked by a writer that was killed is removed by the next
// `beside` in the same folder.
class FreshFile {
 public:
  // The folder's error is the system's text.
  static Result<FreshFile> beside(const std::filesystem::path& target);
  FreshFile(FreshFile&& other) noexcept;
  FreshFile& operator=(FreshFile&&) = delete;
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  // Removes the folder and whatever was left in it.
  ~FreshFile();

  // Where to write: the target's file name in the new folder; nothing is
  // there yet.
  const std::filesystem::path& path() const { return path_; }

  // Takes what was written there, looked at without following a link or
  // waiting on a pipe: a regular file with one link, given `mode`, renamed
  // over the target when `check_replaceable` allows. Answers its size; the
  // error is the system's text (a missing file: "No such file or directory")
  // or the refusal of the target's name.
  Result<std::uint64_t> put_in_place(mode_t mode = 0600);

 private:
  FreshFile(std::filesystem::path folder, UniqueFd lock, std::filesystem::path target);
  std::filesystem::path folder_;
  UniqueFd lock_;
  std::filesystem::path target_;
  std::filesystem::path path_;
};

}  // namespace core
