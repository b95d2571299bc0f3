/*
 * Finds, downloads and installs a release over HTTPS. `build` validates the settings and is the
 * way to get an `Updater`; `check` then reads the manifest into a `Release`, `download` fetches
 * that release's archive into memory, and `install` verifies it against the key before the bundle
 * is touched. The steps share no hidden progress: the caller carries the release and the bytes
 * from one to the next. Both requests go through `fetch`, which limits size and time.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <memory>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "updater/bundle_archive.h"
#include "updater/minisign_verify.h"
#include "updater/update_check.h"
#include "updater/version_rules.h"

namespace wendle::updater {

namespace {

struct Fetch {
  long status = 0;
  std::string body;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What curl hands back to `on_write`. The pointers lead to objects owned by `fetch` or its caller
// and are valid only while the transfer runs.
struct WriteState {
  CURL* curl;
  std::string* body;
  const ChunkCallback* on_chunk;
  std::size_t limit;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* state = static_cast<WriteState*>(user);
  const std::size_t bytes = size * n;
  // Returning fewer bytes than were delivered makes curl abort the transfer with a write error.
  // With a limit of 1048576 and 1048000 bytes stored, a chunk of 500 still fits and one of 1000
  // ends the download. The check comes before the append, so the body never grows past the limit.
  if (state->body->size() + bytes > state->limit) return 0;
  state->body->append(data, bytes);
  long status = 0;
  curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of a failed answer is no part of the download.
  if (state->on_chunk && *state->on_chunk && bytes > 0 && status >= 200 && status <= 299) {
    // Curl reports -1 when the server sent no length; the callback then gets no total.
    curl_off_t length = -1;
    curl_easy_getinfo(state->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*state->on_chunk)(bytes, length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
  return bytes;
}

// Cuts the host out of the URL: "localhost:8443" gives "localhost", and "[::1]:8443" gives "[::1]"
// with its brackets. A bracket that is never closed gives an empty host, because npos + 1 wraps to
// 0.
bool host_is_loopback(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return false;
  std::string host = url.substr(start + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.starts_with('[')) return core::is_loopback_host(host.substr(0, host.find(']') + 1));
  return core::is_loopback_host(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')));
}

// HTTPS only, verified against the system's trust (or the test anchors).
core::Result<Fetch> fetch(const std::string& url, const UpdaterOptions& options, const ChunkCallback* on_chunk,
                          std::size_t limit, long timeout_ms) {
  if (!url.starts_with("https://")) return core::fail("refusing a non-HTTPS URL: {}", url);
  // The smart pointer frees the handle on every return below, including the failing ones.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return core::fail("cannot create an HTTP handle");
  Fetch out;
  WriteState state{curl.get(), &out.body, on_chunk, limit};
  const std::string agent = fmt::format("Tolvane Wendle/{}", options.current_version);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have a protocol list of their own. Without this line curl's wider default would
  // apply, and a redirect could lead from HTTPS to plain HTTP.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // requests run on several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // Bounds the whole transfer, connecting included, whereas the 15 seconds above bound the
  // connection phase alone.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
  // A proxy would look for a loopback host on its own machine, so proxies are switched off for
  // such a URL.
  if (host_is_loopback(url)) curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (options.ca_file) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file->c_str());
  const CURLcode code = curl_easy_perform(curl.get());
  // Only transport failures end here. A 404 or 500 is a completed transfer for curl, so callers
  // have to look at `status` themselves.
  if (code != CURLE_OK) return core::fail("{}", curl_easy_strerror(code));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

struct ManifestPlatform {
  std::string url;
  std::string signature;
  static auto json_record() {
    return core::record<ManifestPlatform>("ManifestPlatform", core::field("url", &ManifestPlatform::url),
                                          core::field("signature", &ManifestPlatform::signature));
  }
};

}  // namespace

// The result has to match a key in the manifest's "platforms", so two spellings of the same
// processor are made one: "arm64" gives "linux-aarch64", "amd64" gives "linux-x86_64". If `uname`
// fails, x86_64 is assumed.
std::string UpdaterOptions::default_target() {
  utsname name{};
  std::string machine = ::uname(&name) == 0 ? name.machine : "x86_64";
  if (machine == "amd64") machine = "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + machine;
}

// The `?` format quotes the message and escapes quotes and line breaks in it, so the text stays on
// one log line.
std::string UpdateError::diagnostic() const { return fmt::format("{}({:?})", kind, message); }

core::Result<Updater> Updater::build(const UpdaterSettings& settings, UpdaterOptions options) {
  // Everything is checked before the object is made, and the constructor is private, so an updater
  // from here has at least one endpoint and a parsed key. One endpoint without HTTPS refuses the
  // whole list.
  if (settings.endpoints.empty()) return core::fail("no updater endpoint is configured");
  for (const auto& e : settings.endpoints)
    if (!e.starts_with("https://")) return core::fail("updater endpoint must use HTTPS: {}", e);
  auto key = parse_minisign_public_key(settings.pubkey);
  WENDLE_TRY(key);
  Updater u;
  u.endpoints_ = settings.endpoints;
  u.key_ = *key;
  u.options_ = std::move(options);
  return u;
}

core::Result<std::optional<Release>> read_release_manifest(std::string_view body, const UpdaterOptions& options) {
  auto manifest = core::parse_json_text(body);
  if (!manifest || !manifest->is_object()) return core::fail("the release manifest is not a JSON object");
  const auto* version = core::find_json_member(*manifest, "version");
  if (!version || !version->is_string()) return core::fail("the release manifest has no version");
  Release release;
  release.version = normalize_version_text(version->get<std::string>());
  // Compared before the platform entry is looked up, so a program that is up to date gets "none"
  // even from a manifest that lacks its platform. With 1.3.9 running, "v1.4.0" goes on and is
  // stored as "1.4.0".
  if (compare_versions(release.version, options.current_version) != std::strong_ordering::greater)
    return std::optional<Release>();
  // Notes and date are extras: a value of the wrong type, or a date that cannot be read, is left
  // out without failing the manifest.
  if (const auto* notes = core::find_json_member(*manifest, "notes"); notes && notes->is_string())
    release.notes = notes->get<std::string>();
  if (const auto* date = core::find_json_member(*manifest, "pub_date"); date && date->is_string())
    release.date = publication_date_text(date->get<std::string>());
  const auto* platforms = core::find_json_member(*manifest, "platforms");
  const auto* mine = platforms ? core::find_json_member(*platforms, options.target) : nullptr;
  if (!mine) return core::fail("the release manifest has no entry for platform {}", options.target);
  auto platform = core::read_json<ManifestPlatform>(*mine);
  if (!platform) return core::fail("the release manifest entry for {} is invalid: {}", options.target, platform.error());
  release.url = platform->url;
  release.signature = platform->signature;
  return std::optional<Release>(std::move(release));
}

core::Result<std::optional<Release>> Updater::check() const {
  std::string last_error = "no endpoint answered";
  for (const auto& endpoint : endpoints_) {
    // At most 1 MiB and 30 seconds for each endpoint. The next one is tried after a transport
    // error or a status outside 2xx.
    auto got = fetch(endpoint, options_, nullptr, 1u << 20, 30000);
    if (!got) {
      last_error = got.error().text();
      continue;
    }
    // 204 is the server's way to say there is no release, and it ends the search.
    if (got->status == 204) return std::optional<Release>();
    if (got->status < 200 || got->status > 299) {
      last_error = fmt::format("release manifest request failed with status: {}", http_status_text(got->status));
      continue;
    }
    // The first endpoint that answers with a body decides. If its manifest is invalid, that error
    // is returned and no further endpoint is asked.
    return read_release_manifest(got->body, options_);
  }
  // Holds the failure of the last endpoint tried; earlier ones are overwritten.
  return core::fail("{}", last_error);
}

std::expected<std::string, UpdateError> Updater::download(const Release& release, const ChunkCallback& on_chunk,
                                                          const std::function<void()>& on_finish) const {
  // At most 1 GiB, all held in memory, within 30 minutes, which is 1800000 ms. The bytes are not
  // verified yet; that is left to `install`.
  auto got = fetch(release.url, options_, &on_chunk, 1u << 30, 30L * 60 * 1000);
  if (!got) return std::unexpected(UpdateError{"Network", got.error().text(), {got.error().text()}});
  if (got->status < 200 || got->status > 299) {
    const std::string text = fmt::format("Download request failed with status: {}", http_status_text(got->status));
    return std::unexpected(UpdateError{"Network", text, {}});
  }
  // Only a download that ended well has finished.
  if (on_finish) on_finish();
  // Moved, since a copy would briefly need twice the archive's memory.
  return std::move(got->body);
}

std::expected<void, UpdateError> Updater::install(const Release& release, std::string_view bytes) const {
  // The order matters: decode, verify, locate the bundle, replace it. An error in the first three
  // returns with the installed bundle unchanged.
  auto sig_file = core::base64_decode(release.signature);
  if (!sig_file) return std::unexpected(UpdateError{"Minisign", "the release signature is not Base64", {sig_file.error().text()}});
  const std::string sig_text(sig_file->begin(), sig_file->end());
  if (auto verified = minisign_verify(key_, sig_text,
                                      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
      !verified)
    return std::unexpected(UpdateError{"Minisign", "signature verification failed", {verified.error().text()}});
  // Calling an empty `std::function` throws, so a missing hook is turned into an ordinary error
  // here.
  auto bundle = options_.bundle_dir ? options_.bundle_dir() : core::fail("no bundle folder to replace");
  if (!bundle) return std::unexpected(UpdateError{"Install", "cannot find the installed bundle", {bundle.error().text()}});
  if (auto installed = install_bundle_archive(bytes, *bundle); !installed)
    return std::unexpected(UpdateError{"Install", "cannot replace the installed bundle", {installed.error().text()}});
  return {};
}

}  // namespace wendle::updater
