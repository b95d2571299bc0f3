// The update archive unpacked into a fresh folder: whatever the archive
// holds, nothing is written beside that folder, a file beside it keeps its
// bytes and its single link, and no link left inside points out of it. The
// first byte picks the form: the rest is the .tar.gz as downloaded, or a tar
// that is compressed here first (so the fuzzer reaches the tar headers
// without having to mend the gzip checksum).
#include <sys/stat.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "updater/bundle_archive.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBeside = "must stay as it is";

std::string gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Below `root` once every link on the way is followed: the real folder of
// the link, then its target read from there without following anything more.
bool link_target_inside(const fs::path& link, const fs::path& real_root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.is_absolute()) return false;
  const fs::path real_parent = fs::canonical(link.parent_path(), ec);
  if (ec) return false;
  const fs::path joined = (real_parent / target).lexically_normal();
  const auto rel = joined.lexically_relative(real_root);
  return !rel.empty() && *rel.begin() != "..";
}

// The archive may give its folders any mode; the owner gets them back so
// they can be walked and removed.
void open_up(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) open_up(e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string archive = data[0] % 2 == 0 ? std::string(body) : gzip(body);

  const fs::path case_dir = fuzz::run_folder() / "case";
  const fs::path dest = case_dir / "new";
  const fs::path beside = case_dir / "beside.txt";
  std::error_code ec;
  if (fs::exists(case_dir, ec)) open_up(case_dir);
  fs::remove_all(case_dir, ec);
  fs::create_directories(dest);
  { std::ofstream(beside, std::ios::binary) << kBeside; }

  const auto unpacked = wendle::updater::unpack_bundle_archive(archive, dest);
  if (!unpacked) FUZZ_CHECK(!unpacked.error().text().empty());

  // Only the two entries made above are beside the folder.
  std::size_t names = 0;
  for (const auto& e : fs::directory_iterator(case_dir)) {
    ++names;
    FUZZ_CHECK(e.path() == dest || e.path() == beside);
  }
  FUZZ_CHECK(names == 2);
  struct stat st {};
  FUZZ_CHECK(::lstat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1);
  FUZZ_CHECK(read_all(beside) == kBeside);

  open_up(dest);
  const fs::path real_root = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) FUZZ_CHECK(link_target_inside(it->path(), real_root));
  }
  FUZZ_CHECK(!ec);
  fs::remove_all(case_dir, ec);
  return 0;
}
