// vision-ocr: recognises the text of an image with Tesseract (English and
// simplified Chinese) and prints one JSON object whose "fullText" holds it.
//   vision-ocr --photo <image>
// Exit status 0 with the answer; 2 for wrong arguments; 1 when the image or
// the language data cannot be read.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Tried in order: both languages, then English alone when the Chinese data
// is not installed.
constexpr const char* kLanguages[] = {"eng+chi_sim", "eng"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--photo") != 0) {
    std::cerr << "usage: vision-ocr --photo <image>\n";
    return 2;
  }
  // OpenMP's spinning pool makes one page take seconds on a busy machine
  // (0.9 s against 20 s measured under load); the limit is read when the
  // library loads, so it is set for a fresh start of this program.
  if (!std::getenv("OMP_THREAD_LIMIT")) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
  }

  std::unique_ptr<Pix, void (*)(Pix*)> image(pixRead(argv[2]), [](Pix* p) { pixDestroy(&p); });
  if (!image) {
    std::cerr << "vision-ocr: cannot read the image " << argv[2] << '\n';
    return 1;
  }
  tesseract::TessBaseAPI api;
  bool ready = false;
  for (const char* languages : kLanguages) {
    if (api.Init(nullptr, languages, tesseract::OEM_LSTM_ONLY) == 0) {
      ready = true;
      break;
    }
  }
  if (!ready) {
    std::cerr << "vision-ocr: the Tesseract language data is missing\n";
    return 1;
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(image.get());
  // Screens are about 72 to 144 dots per inch.
  api.SetSourceResolution(144);
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  api.End();
  nlohmann::json answer{{"fullText", text ? std::string(text.get()) : std::string()}};
  std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return 0;
}
