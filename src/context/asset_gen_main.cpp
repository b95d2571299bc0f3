// Build-time tool: turns the front-end build folder (and the shell's own
// pages) into the C++ source of the embedded asset table.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "context/asset_gen.h"

// Generates the whole source in memory before it touches the disk, so bad input leaves an existing
// output file as it was. Exits with 2 for a usage error and with 1 when generating or writing
// fails.
int main(int argc, char** argv) {
  wendle::asset_gen::Options options;
  const char* out_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A flag that comes last has no value to take, so it fails these tests and ends at the usage
    // text.
    if (a == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (a == "--root" && i + 1 < argc) {
      options.roots.emplace_back(argv[++i]);
    } else if (a == "--quality" && i + 1 < argc) {
      options.brotli_quality = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: wendle-asset-gen --out FILE --root DIR [--root DIR...] [--quality N]\n");
      return 2;
    }
  }
  if (!out_path || options.roots.empty()) {
    std::fprintf(stderr, "wendle-asset-gen: --out and at least one --root are required\n");
    return 2;
  }
  auto src = wendle::asset_gen::generate_asset_source(options);
  if (!src) {
    std::fprintf(stderr, "wendle-asset-gen: %s\n", src.error().text().c_str());
    return 1;
  }
  const std::string tmp = std::string(out_path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *src;
    if (!out) {
      std::fprintf(stderr, "wendle-asset-gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  // The block above ends the stream's life, so the temporary file is closed before it is renamed.
  if (std::rename(tmp.c_str(), out_path) != 0) {
    std::perror("wendle-asset-gen: rename");
    return 1;
  }
  return 0;
}
