// What reaches the appshots from pages and from our OCR program: request
// ids, image paths read back inside the appshots folder, and the OCR
// program's answer. The first byte picks the reader, the rest is the text.
//
// The confined read runs over a fixed folder: one shot, a link to a file
// beside the folder, a link to the folder's parent, a FIFO and a subfolder.
// Only the shot may ever be read. In a path, a leading "@" stands for the
// folder's absolute name; relative paths start beside the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "appshots/appshot_files.h"
#include "appshots/text_extraction.h"
#include "core/crypto.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOurs = "\x89PNG ours";
constexpr std::string_view kSecret = "\x89PNG secret";

struct Folder {
  fs::path root = fuzz::run_folder() / "appshot";
  fs::path shots = root / "appshots";
  std::string ours_url;

  Folder() {
    fs::create_directories(shots / "sub");
    std::ofstream(shots / "shot.png", std::ios::binary) << kOurs;
    std::ofstream(shots / "sub" / "inner.png", std::ios::binary) << kSecret;
    std::ofstream(root / "secret.png", std::ios::binary) << kSecret;
    fs::create_symlink("../secret.png", shots / "link.png");
    fs::create_symlink(root / "secret.png", shots / "absolute-link.png");
    fs::create_symlink("..", shots / "up");
    fs::create_symlink(".", shots / "here");
    FUZZ_CHECK(::mkfifo((shots / "fifo.png").c_str(), 0600) == 0);
    FUZZ_CHECK(::chdir(root.c_str()) == 0);
    ours_url = "data:image/png;base64," + core::base64_encode(kOurs);
  }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      // A plain id names a file directly inside the folder, nothing else.
      if (appshots::is_plain_request_id(text)) {
        FUZZ_CHECK(text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos);
        const fs::path joined = (folder().shots / std::string(text)).lexically_normal();
        FUZZ_CHECK(joined.parent_path() == folder().shots);
      }
      break;
    }
    case 1: {
      std::string path(text);
      if (path.starts_with('@')) path = folder().shots.string() + path.substr(1);
      const auto read = appshots::read_confined_image_data_url(path, folder().shots);
      if (read) FUZZ_CHECK(*read == folder().ours_url);
      else FUZZ_CHECK(read.error().text().starts_with("读取截图失败: "));
      break;
    }
    case 2: {
      const auto answer = appshots::read_vision_ocr_answer(text);
      if (answer) {
        const auto finished = appshots::finish_appshot_text(*answer);
        FUZZ_CHECK(finished.has_value() && !finished->empty());
      }
      break;
    }
  }
  return 0;
}
