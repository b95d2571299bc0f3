#pragma once
// The updater: the release manifest at the configured endpoint, the download
// of the release archive, its minisign verification with the configured
// public key, and the replacement of the installed bundle.
//
// The manifest is JSON: {"version", "notes"?, "pub_date"? (RFC 3339),
// "platforms": {"linux-x86_64": {"url", "signature"}}}, the signature being
// the Base64 text of the archive's .minisig file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "core/result.h"

namespace wendle::updater {

namespace fs = std::filesystem;

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // already in the page's date text
  std::string url;
  std::string signature;  // Base64 of the .minisig file
};

// An install failure: its kind, its message and the chain of underlying
// causes, outermost first.
struct UpdateError {
  std::string kind;
  std::string message;
  std::vector<std::string> causes;

  // "Kind(\"message\")".
  std::string diagnostic() const;
};

struct UpdaterOptions {
  std::string current_version;
  // The release of this machine in the manifest's "platforms".
  std::string target = default_target();
  // Extra trust anchors for the manifest and the download (tests only: the
  // production build never sets it).
  std::optional<fs::path> ca_file;
  // The bundle to replace; by default the one the program runs from.
  std::function<core::Result<fs::path>()> bundle_dir;

  static std::string default_target();
};

// The manifest's text as the endpoint answered it: the release for
// `options.target` when its version is newer than `options.current_version`,
// none when it is not.
core::Result<std::optional<Release>> read_release_manifest(std::string_view body, const UpdaterOptions& options);

using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails when the settings name no HTTPS endpoint or no valid public key.
  static core::Result<Updater> build(const UpdaterSettings& settings, UpdaterOptions options);

  // A release newer than the running version, or none.
  core::Result<std::optional<Release>> check() const;
  // The archive's bytes; `on_chunk` for every chunk that arrives, `on_finish`
  // once the download has ended.
  std::expected<std::string, UpdateError> download(const Release& release, const ChunkCallback& on_chunk,
                                                   const std::function<void()>& on_finish) const;
  // Verifies the signature first, then replaces the installed bundle.
  std::expected<void, UpdateError> install(const Release& release, std::string_view bytes) const;

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
  UpdaterOptions options_;
};

}  // namespace wendle::updater
