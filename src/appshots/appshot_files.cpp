#include "appshots/appshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/crypto.h"
#include "core/env.h"
#include "core/file_read.h"
#include "core/file_replace.h"
#include "core/private_files.h"
#include "core/text.h"

namespace appshots {
namespace {

// The web server's settings: far more than it ever writes.
constexpr std::size_t kConfigReadLimit = 64u << 20;

std::optional<std::string> utf8_env(std::string_view name) {
  auto value = core::env_get(name);
  if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// KEELWORK_DATA_DIR, else HOME/.keelwork.
std::optional<fs::path> data_root() {
  if (auto dir = utf8_env("KEELWORK_DATA_DIR")) return fs::path(*dir);
  if (auto home = utf8_env("HOME")) return fs::path(*home) / ".keelwork";
  return std::nullopt;
}

fs::path temp_root() {
  if (auto tmp = core::env_get("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  return fs::path("/tmp");
}

// The texts the page has always been shown: the system's with its number,
// "not a regular file", "file larger than {} bytes".
std::string unread_text(const core::ReadFailure& failure) {
  if (failure.error != 0) return os_error_text(failure.error);
  if (failure.fault == core::ReadFault::too_large) return fmt::format("file larger than {} bytes", kImageReadCap);
  if (failure.fault == core::ReadFault::not_a_file) return "not a regular file";
  return failure.reason;
}

std::string data_url_of(std::string_view bytes) {
  return std::string(kDataUrlPrefix) + core::base64_encode(bytes);
}

}  // namespace

std::string read_error(std::string_view detail) { return fmt::format("读取截图失败: {}", detail); }

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

core::Result<fs::path> ensure_appshots_dir() {
  // Shots show other programs' windows: the folder is the user's alone.
  const auto root = data_root();
  if (!root) {
    // A shared temporary folder: another user could have made the folder or
    // put a link there first.
    const fs::path dir = temp_root() / "appshots";
    if (auto made = core::ensure_private_folder(dir); !made) return core::fail("创建 appshots 目录失败: {}", made.error());
    return dir;
  }
  const fs::path dir = *root / "appshots";
  std::error_code ec;
  fs::create_directories(dir.parent_path().empty() ? fs::path(".") : dir.parent_path(), ec);
  if (ec) return core::fail("创建 appshots 目录失败: {}", os_error_text(ec.value()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::fail("创建 appshots 目录失败: {}", os_error_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::fail("创建 appshots 目录失败: {}", os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return core::fail("创建 appshots 目录失败: {}", os_error_text(ENOTDIR));
  // Made wider by an earlier build: narrowed, when it is ours.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);
  return dir;
}

std::optional<core::JsonValue> read_appshots_target_session(const core::JsonValue& document) {
  const core::JsonValue* appshots = core::find_json_member(document, "appshots");
  if (!appshots) return std::nullopt;
  const core::JsonValue* value = core::find_json_member(*appshots, "targetSession");
  if (!value) return std::nullopt;
  return *value;
}

bool read_target_session_is_new() {
  auto root = data_root();
  if (!root) return false;
  // A named pipe in its place must not hold the capture.
  const auto text = core::read_regular_file(*root / "config.json", kConfigReadLimit);
  if (!text) return false;
  const std::string& content = *text;
  if (!core::is_valid_utf8(content)) return false;
  auto document = core::parse_json_text(content);
  if (!document) return false;
  auto value = read_appshots_target_session(*document);
  return value && value->is_string() && value->get<std::string>() == "new";
}

core::Result<std::string> read_image_data_url(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return core::fail(read_error("file name contained an unexpected NUL byte"));
  const std::string p(path);
  auto bytes = core::read_file(p, kImageReadCap);
  if (!bytes) return core::fail(read_error(unread_text(bytes.error())));
  return data_url_of(*bytes);
}

core::Result<std::string> read_confined_image_data_url(std::string_view path, const fs::path& folder) {
  if (path.find('\0') != std::string_view::npos) return core::fail(read_error("file name contained an unexpected NUL byte"));
  const fs::path requested{std::string(path)};
  if (requested.extension() != ".png") return core::fail(read_error("only PNG files of the appshots folder can be read"));
  std::error_code ec;
  const fs::path own = fs::canonical(folder, ec);
  if (ec) return core::fail(read_error(os_error_text(ec.value())));
  const fs::path parent = fs::canonical(requested.parent_path().empty() ? fs::path(".") : requested.parent_path(), ec);
  if (ec) return core::fail(read_error(os_error_text(ec.value())));
  const std::string name = requested.filename().string();
  if (parent != own || !is_plain_request_id(name)) {
    return core::fail(read_error("only PNG files of the appshots folder can be read"));
  }
  // No link at the last step, and a FIFO must not hold the call.
  const fs::path inside = own / name;
  auto file = core::open_regular_file(inside, core::LastLink::refuse);
  if (!file) return core::fail(read_error(unread_text(file.error())));
  // A shot of ours has one name; a second one was linked here from elsewhere.
  if (file->links != 1) return core::fail(read_error("not a file of the appshots folder"));
  auto bytes = core::read_file(*file, inside, kImageReadCap);
  if (!bytes) return core::fail(read_error(unread_text(bytes.error())));
  return data_url_of(*bytes);
}

bool is_plain_request_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace appshots
