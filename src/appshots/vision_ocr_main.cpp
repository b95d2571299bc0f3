// vision-ocr: recognises the text of an image with Tesseract and prints one
// JSON object whose "fullText" holds it.
//   vision-ocr --photo <image>
//   vision-ocr --serve
// One language at a time, English or simplified Chinese: the one asked for
// first (VISION_OCR_LANGUAGES, "eng,chi_sim" or "chi_sim,eng"; else the
// system's language), and the other only when the first reads little. Both
// at once ("eng+chi_sim") cost about twice the time of one on every screen.
// Loading a language's models takes a good part of a run, so the shell keeps
// one recogniser resident once a shot needed it: "--serve" answers on a Unix
// socket in a private runtime folder (it listens, says "ready" on standard
// output, and loads each language at its first use); "--photo" asks it first
// and loads the models itself when it is not there.
// Exit status 0 with the answer; 2 for wrong arguments; 1 when the image or
// the language data cannot be read (or the socket cannot be served).
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tesseract/baseapi.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appshots/ocr_request.h"
#include "core/file_read.h"
#include "core/memory_return.h"
#include "core/user_cache_folder.h"

namespace {

// A reading whose words of this confidence (0 to 100) hold fewer than
// kFewSure letters, or less than half of all it read, reads little: the
// other language is tried. English models on a Chinese screen read words of
// confidence 0 to 5; on their own script both read 90 and more.
constexpr float kSureConfidence = 50;
constexpr std::size_t kFewSure = 20;
// The caller gives a run 5 s; the resident answer must leave room to load
// the models here when the recogniser is stuck.
constexpr int kAskSecs = 3;

// Screen shots are far smaller; a larger file is not one.
constexpr std::size_t kLargestImage = 64 * 1024 * 1024;

// What the resident recogniser may hold over its size with the models
// loaded once an answer is sent; holding more, it ends (the shell starts it
// again for the next capture). VISION_OCR_KEEP_MIB sets another bound.
constexpr std::uint64_t kKeepMib = 20;

std::uint64_t keep_bytes() {
  const char* text = std::getenv("VISION_OCR_KEEP_MIB");
  char* end = nullptr;
  const unsigned long long mib = text && *text ? std::strtoull(text, &end, 10) : kKeepMib;
  return (end && *end ? kKeepMib : mib) * 1024 * 1024;
}

using PixPtr = std::unique_ptr<Pix, void (*)(Pix*)>;

struct Image {
  PixPtr pix{nullptr, [](Pix* p) { pixDestroy(&p); }};
  std::string error;  // why there is none
};

// Only a regular file of a bounded size is read, and opening it never waits:
// a named pipe at the path would otherwise hold the program for good. A path
// that a client sent is also not followed through a link at its last step.
Image read_image(const std::string& path, bool follow_link) {
  Image out;
  auto file = core::open_regular_file(path, follow_link ? core::LastLink::follow : core::LastLink::refuse);
  auto bytes = file ? core::read_file(*file, path, kLargestImage) : std::unexpected(file.error());
  if (!bytes) {
    const core::ReadFailure& failure = bytes.error();
    if (failure.error != 0) {
      out.error = std::strerror(failure.error);
    } else if (failure.fault == core::ReadFault::too_large) {
      out.error = "larger than " + std::to_string(kLargestImage) + " bytes";
    } else if (failure.fault == core::ReadFault::not_a_file) {
      out.error = "not a regular file";
    } else {
      out.error = failure.reason;
    }
    return out;
  }
  out.pix.reset(pixReadMem(reinterpret_cast<const l_uint8*>(bytes->data()), bytes->size()));
  if (!out.pix) out.error = "not an image";
  return out;
}

std::string unreadable(const std::string& path, const Image& image) {
  return "cannot read the image " + path + ": " + image.error;
}

std::optional<std::vector<std::string>> language_list(const char* text) {
  if (!text || !*text) return std::nullopt;
  auto request = appshots::ocr_request_of(std::string(text) + " /\n");
  if (!request || !*request || (*request)->languages.empty()) return std::nullopt;
  return (*request)->languages;
}

// The caller's order, else English first unless the system speaks Chinese.
std::vector<std::string> default_languages() {
  if (auto asked = language_list(std::getenv("VISION_OCR_LANGUAGES"))) return *asked;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    if (std::strncmp(value, "zh", 2) == 0) return {"chi_sim", "eng"};
    break;
  }
  return {"eng", "chi_sim"};
}

// Each language's models, loaded at its first use; a language whose data is
// not installed is skipped.
class Models {
 public:
  ~Models() {
    for (auto& [name, api] : apis_) api->End();
  }
  tesseract::TessBaseAPI* get(const std::string& language) {
    if (auto it = apis_.find(language); it != apis_.end()) return it->second.get();
    if (missing_.contains(language)) return nullptr;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      missing_.insert(language);
      return nullptr;
    }
    api->SetPageSegMode(tesseract::PSM_AUTO);
    loaded_ = true;
    return apis_.emplace(language, std::move(api)).first->second.get();
  }
  // A language was loaded since the last call.
  bool take_loaded() { return std::exchange(loaded_, false); }

 private:
  std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> apis_;
  std::set<std::string> missing_;
  bool loaded_ = false;
};

struct Reading {
  std::string text;
  std::size_t sure = 0;  // letters in words read with confidence
  std::size_t seen = 0;  // all letters read
  bool little() const { return sure < kFewSure || sure * 2 < seen; }
};

std::size_t letters(const char* text) {
  std::size_t n = 0;
  for (const char* p = text; p && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c & 0xC0) != 0x80 && c > ' ') ++n;
  }
  return n;
}

Reading recognise(tesseract::TessBaseAPI& api, Pix* image) {
  Reading out;
  api.SetImage(image);
  // Screens are about 72 to 144 dots per inch.
  api.SetSourceResolution(144);
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    if (text) out.text = text.get();
    std::unique_ptr<tesseract::ResultIterator> words(api.GetIterator());
    if (words) {
      do {
        std::unique_ptr<char[]> word(words->GetUTF8Text(tesseract::RIL_WORD));
        const std::size_t n = letters(word.get());
        out.seen += n;
        if (words->Confidence(tesseract::RIL_WORD) >= kSureConfidence) out.sure += n;
      } while (words->Next(tesseract::RIL_WORD));
    }
  }
  api.Clear();
  return out;
}

// The first language's reading, unless it reads little: then the better of
// it and the next one's. None when no language's data is installed.
std::optional<std::string> read_text(Models& models, Pix* image, const std::vector<std::string>& languages) {
  std::optional<Reading> best;
  for (const std::string& language : languages) {
    tesseract::TessBaseAPI* api = models.get(language);
    if (!api) continue;
    Reading reading = recognise(*api, image);
    const bool little = reading.little();
    if (!best || reading.sure > best->sure) best = std::move(reading);
    if (!little) break;
  }
  if (!best) return std::nullopt;
  return std::move(best->text);
}

constexpr const char* kRuntimeFolderName = "keelwork-wendle";

const char* xdg_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime == '/' ? runtime : nullptr;
}

// "$XDG_RUNTIME_DIR/keelwork-wendle", else the shell's private runtime
// folder in the user's cache folder; none without a home.
std::optional<std::filesystem::path> runtime_folder() {
  if (const char* runtime = xdg_runtime_dir()) return std::filesystem::path(runtime) / kRuntimeFolderName;
  auto cache = core::user_cache_folder();
  if (!cache) return std::nullopt;
  return *cache / core::kFallbackRuntimeFolder;
}

// The server's folder, made 0700 when missing; the error is the system's.
std::optional<std::filesystem::path> make_runtime_folder(int* error) {
  if (xdg_runtime_dir()) {
    auto folder = *runtime_folder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errno;
      return std::nullopt;
    }
    return folder;
  }
  return core::make_user_cache_subfolder(core::kFallbackRuntimeFolder, error);
}

// Only a folder of ours that nobody else may enter holds the socket: another
// user could otherwise answer our requests, or read the paths we send.
bool private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

int connect_to(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void set_receive_limit(int fd, int secs) {
  timeval tv{secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The resident recogniser's answer: {"fullText"} or {"error"}; none when it
// is not there or did not answer in time.
std::optional<nlohmann::json> ask_resident(const std::string& image) {
  const auto folder = runtime_folder();
  if (!folder || !private_folder(*folder)) return std::nullopt;
  const auto addr = socket_address(*folder / "vision-ocr.sock");
  if (!addr) return std::nullopt;
  const int fd = connect_to(*addr);
  if (fd < 0) return std::nullopt;
  set_receive_limit(fd, kAskSecs);
  // Resolved here: the recogniser follows no link at the last step.
  std::error_code ec;
  auto absolute = std::filesystem::canonical(image, ec);
  if (ec) absolute = std::filesystem::absolute(image, ec);
  std::optional<std::string> reply;
  if (!ec && write_all(fd, appshots::ocr_request_line(absolute.string(), default_languages()))) {
    reply = appshots::read_socket_text(fd, false, 64 * 1024 * 1024);
  }
  ::close(fd);
  if (!reply) return std::nullopt;
  auto answer = nlohmann::json::parse(*reply, nullptr, false);
  if (!answer.is_object() || !(answer.contains("fullText") || answer.contains("error"))) return std::nullopt;
  return answer;
}

// The resident recogniser's answer, printed; the exit status, or none when
// it gave none.
std::optional<int> photo_from_resident(const std::string& image_path) {
  auto answer = ask_resident(image_path);
  if (!answer) return std::nullopt;
  if (answer->contains("error") && (*answer)["error"].is_string()) {
    std::cerr << "vision-ocr: " << (*answer)["error"].get<std::string>() << '\n';
    return 1;
  }
  if ((*answer)["fullText"].is_string()) {
    std::cout << appshots::ocr_text_answer((*answer)["fullText"].get<std::string>()) << '\n';
    return 0;
  }
  return std::nullopt;
}

// Set across the start again below: the resident recogniser was asked.
constexpr const char* kAskedVariable = "VISION_OCR_ASKED_RESIDENT";

int photo(const std::string& image_path) {
  const Image image = read_image(image_path, true);
  if (!image.pix) {
    std::cerr << "vision-ocr: " << unreadable(image_path, image) << '\n';
    return 1;
  }
  Models models;
  const auto text = read_text(models, image.pix.get(), default_languages());
  if (!text) {
    std::cerr << "vision-ocr: the Tesseract language data is missing\n";
    return 1;
  }
  std::cout << appshots::ocr_text_answer(*text) << '\n';
  return 0;
}

std::string g_socket_path;

// The shell waits for this line before it sends the first request.
void say_ready() {
  std::cout << "ready" << std::endl;
}

void leave(int) {
  if (!g_socket_path.empty()) ::unlink(g_socket_path.c_str());
  ::_exit(0);
}

// `loaded` is called when the request's first language was loaded for it,
// before its picture is read: the size the recogniser keeps to is taken then.
void answer_one(int fd, Models& models, const std::function<void()>& loaded) {
  // Only our own user's programs are answered.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return;
  set_receive_limit(fd, 2);
  auto request = appshots::read_socket_text(fd, true, appshots::kLongestOcrRequest);
  if (!request) return;
  auto asked = appshots::ocr_request_of(*request);
  if (!asked) return;
  std::string reply;
  if (!*asked) {
    reply = appshots::ocr_error_answer(asked->error());
  } else {
    const auto languages = (*asked)->languages.empty() ? default_languages() : (*asked)->languages;
    for (const auto& language : languages) {
      if (models.get(language)) break;
    }
    if (models.take_loaded()) loaded();
    if (const Image image = read_image((*asked)->path, false); !image.pix) {
      reply = appshots::ocr_error_answer(unreadable((*asked)->path, image));
    } else {
      const auto text = read_text(models, image.pix.get(), languages);
      reply = text ? appshots::ocr_text_answer(*text)
                   : appshots::ocr_error_answer("the Tesseract language data is missing");
    }
  }
  (void)write_all(fd, reply + '\n');
}

int serve() {
  int error = 0;
  const auto made = make_runtime_folder(&error);
  if (!made) {
    std::cerr << "vision-ocr: cannot create " << runtime_folder().value_or("the runtime folder") << ": "
              << std::strerror(error) << '\n';
    return 1;
  }
  const std::filesystem::path& folder = *made;
  if (!private_folder(folder)) {
    std::cerr << "vision-ocr: " << folder << " is not a private folder of this user\n";
    return 1;
  }
  const auto path = folder / "vision-ocr.sock";
  const auto addr = socket_address(path);
  if (!addr) {
    std::cerr << "vision-ocr: the socket path is too long: " << path << '\n';
    return 1;
  }
  // Another recogniser already answers there: it serves us as well.
  if (const int other = connect_to(*addr); other >= 0) {
    ::close(other);
    say_ready();
    return 0;
  }
  Models models;
  core::return_free_memory();
  std::optional<std::uint64_t> idle = core::anonymous_memory_bytes();
  const std::uint64_t keep = keep_bytes();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 1;
  ::unlink(path.c_str());  // a socket left by a recogniser that was killed
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener, 8) != 0) {
    std::cerr << "vision-ocr: cannot listen on " << path << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  g_socket_path = path.string();
  std::signal(SIGTERM, leave);
  std::signal(SIGINT, leave);
  std::signal(SIGPIPE, SIG_IGN);
  // Requests made from now on wait in the queue while a language loads.
  say_ready();
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      leave(0);
    }
    answer_one(fd, models, [&idle] {
      core::return_free_memory();
      idle = core::anonymous_memory_bytes();
    });
    ::close(fd);
    // An image's pixels and what the recognition made of them are freed by
    // now, but the heaps keep their pages.
    core::return_free_memory();
    const std::optional<std::uint64_t> held = core::anonymous_memory_bytes();
    // A second language loaded for this answer, beside its picture, is part
    // of the size it keeps from now on.
    if (models.take_loaded()) {
      idle = held;
      continue;
    }
    if (idle && held && *held > *idle + keep) {
      std::cerr << "vision-ocr: holding " << (*held - *idle) / (1024 * 1024)
                << " MiB over its idle size after an answer: ending\n";
      leave(0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool serving = argc == 2 && std::strcmp(argv[1], "--serve") == 0;
  if (!serving && (argc != 3 || std::strcmp(argv[1], "--photo") != 0)) {
    std::cerr << "usage: vision-ocr --photo <image> | vision-ocr --serve\n";
    return 2;
  }
  // OpenMP's spinning pool makes one page take seconds on a busy machine
  // (0.9 s against 20 s measured under load); the limit is read when the
  // library loads, so it is set for a fresh start of this program.
  // A run that the resident recogniser answers recognises nothing itself,
  // and needs no fresh start: it asks first.
  const bool asked = std::getenv(kAskedVariable) != nullptr;
  ::unsetenv(kAskedVariable);
  if (!serving && !asked) {
    if (auto done = photo_from_resident(argv[2])) return *done;
  }
  if (!std::getenv("OMP_THREAD_LIMIT")) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    if (!serving) ::setenv(kAskedVariable, "1", 1);
    ::execv("/proc/self/exe", argv);
  }
  // A screen's picture and its copies are tens of megabytes each.
  core::give_large_blocks_own_pages();
  return serving ? serve() : photo(argv[2]);
}
