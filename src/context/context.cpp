/*
 * Turns a set of constant texts into the application context, and refuses to produce one if a text
 * does not parse. build_context_or_exit calls build_context_on_thread, which hands a job on its
 * own stack to a new thread; that thread runs build_app_context and leaves the result in the job
 * for the caller to collect after the join. Errors travel back as results as far as
 * build_context_or_exit, which prints them and ends the process. The small parsers for versions
 * and keys serve build_app_context.
 */
#include "context/context.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/build_settings.h"
#include "core/crypto.h"

namespace wendle {

namespace {

// The thread error messages below spell out 8MiB, so change them together with this value.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Parses one version field: "0" is accepted, "07" and an empty field are not. `whole` is only for
// the error text, so the message shows the full version and not the fragment.
core::Result<std::uint64_t> parse_number(std::string_view text, std::string_view whole) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return core::fail("invalid version {}", whole);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return core::fail("invalid version {}", whole);
    // Checked before multiplying, with room left for a digit of 9, so the value cannot wrap
    // around.
    if (value > (UINT64_MAX - 9) / 10) return core::fail("invalid version {}", whole);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Checks a dot-separated list such as "rc.1"; an empty part, as in "rc..1" or "rc.", makes it
// invalid.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For the last part `dot` is npos, and substr cuts the oversized count down to the end of the
    // text.
    const std::string_view part = text.substr(start, dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

core::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core_part = text;
  // The build part comes off first because it may contain a dash: in "1.2.3+a-b" the dash belongs
  // to the build, not to a pre-release. "1.2.3-rc.1+5" gives build "5", then pre "rc.1", then the
  // numbers 1, 2 and 3.
  if (const std::size_t plus = core_part.find('+'); plus != std::string_view::npos) {
    v.build = core_part.substr(plus + 1);
    if (!valid_identifiers(v.build)) return core::fail("invalid version {}", text);
    core_part = core_part.substr(0, plus);
  }
  if (const std::size_t dash = core_part.find('-'); dash != std::string_view::npos) {
    v.pre = core_part.substr(dash + 1);
    if (!valid_identifiers(v.pre)) return core::fail("invalid version {}", text);
    core_part = core_part.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core_part.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return core::fail("invalid version {}", text);
    auto n = parse_number(core_part.substr(0, dot), text);
    WENDLE_TRY(n);
    *fields[i] = *n;
    core_part = i < 2 ? core_part.substr(dot + 1) : std::string_view{};
  }
  return v;
}

core::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view pubkey_base64) {
  auto file = core::base64_decode(pubkey_base64);
  if (!file) return core::fail("invalid updater public key: {}", file.error());
  const std::string text(file->begin(), file->end());
  // The second newline must be the last character, so the decoded file has exactly a comment line
  // and a key line.
  const std::size_t first = text.find('\n');
  if (first == std::string::npos || !text.starts_with("untrusted comment:") || !text.ends_with("\n") ||
      text.find('\n', first + 1) != text.size() - 1)
    return core::fail("invalid updater public key: not a two-line minisign public key");
  // The length leaves out both newlines: with 20 characters and the first newline at 9, the key
  // line is the 9 characters from 10 to 18.
  auto key_line = core::base64_decode(std::string_view(text).substr(first + 1, text.size() - first - 2));
  // The 42 bytes are the two letters "Ed", an 8-byte key id and the 32-byte key.
  if (!key_line || key_line->size() != 42 || (*key_line)[0] != 'E' || (*key_line)[1] != 'd')
    return core::fail("invalid updater public key: bad key line");
  MinisignPublicKey key;
  // The id is stored low byte first, so it is read from byte 9 down to byte 2 to print the high
  // digits first.
  for (int i = 9; i >= 2; --i) key.key_id += fmt::format("{:02X}", (*key_line)[i]);
  std::copy(key_line->begin() + 10, key_line->end(), key.key.begin());
  return key;
}

// The pointer goes into `windows` and is no longer valid once that vector is changed. With
// duplicate labels the first window wins.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// Reads leniently: a missing or wrongly typed setting is left empty, and entries of the list that
// are not strings are passed over.
UpdaterSettings AppConfig::updater() const {
  UpdaterSettings s;
  const auto it = plugins.find("updater");
  if (it == plugins.end() || !it->second.is_object()) return s;
  if (const auto e = it->second.find("endpoints"); e != it->second.end() && e->is_array())
    for (const auto& url : *e)
      if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
  if (const auto k = it->second.find("pubkey"); k != it->second.end() && k->is_string())
    s.pubkey = k->get<std::string>();
  return s;
}

// The other fields keep the defaults from their declarations.
ContextConstants builtin_context_constants() {
  ContextConstants c;
  c.updater_endpoint = WENDLE_UPDATER_ENDPOINT;
  c.updater_pubkey = WENDLE_UPDATER_PUBKEY;
  return c;
}

core::Result<Context> build_app_context(const EmbeddedAssetTable& assets, const ContextConstants& c) {
  Context ctx;
  AppConfig& cfg = ctx.config;
  cfg.product_name = c.product_name;
  cfg.version = c.version;
  cfg.identifier = c.identifier;

  WindowConfig main;
  main.label = "main";
  auto main_url = parse_url(c.main_window_url);
  if (!main_url) return core::fail("window main: {}", main_url.error());
  main.url = std::move(*main_url);
  main.title = c.product_name;
  main.width = 1200, main.height = 800;
  main.min_width = 960, main.min_height = 640;
  main.visible = false;
  main.title_bar_style = "overlay";
  main.hidden_title = true;
  main.traffic_light_position = LogicalPosition{16.0, 26.2};
  main.accept_first_mouse = true;
  main.drag_drop_enabled = false;
  main.background_color = Rgba{24, 24, 27, 255};
  cfg.windows.push_back(std::move(main));

  cfg.content_security_policy = c.content_security_policy;
  auto dev_url = parse_url(c.dev_url);
  if (!dev_url) return core::fail("development server address: {}", dev_url.error());
  cfg.dev_url = std::move(*dev_url);
  cfg.frontend_dist = c.frontend_dist;

  cfg.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns"};
  cfg.bundle.macos_minimum_system_version = "10.13";
  cfg.bundle.ios_minimum_system_version = "14.0";
  cfg.bundle.android_min_sdk_version = 24;
  cfg.bundle.linux_release = "1";
  cfg.bundle.dmg_window = {660, 400};
  cfg.bundle.dmg_app_position = {180, 170};
  cfg.bundle.dmg_applications_link = {480, 170};

  // A release feed that is not HTTPS, or a key that is not a minisign public
  // key, would leave updates unverifiable: refuse them here.
  auto endpoint = parse_url(c.updater_endpoint);
  if (!endpoint || endpoint->scheme != "https" ||
      !endpoint->path.ends_with("/releases/latest/download/latest.json"))
    return core::fail("updater endpoint must be an HTTPS release manifest URL: {}", c.updater_endpoint);
  // Parsed only as a check; the configuration below keeps the original Base64 text.
  WENDLE_TRY(parse_minisign_public_key(c.updater_pubkey));
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(c.updater_endpoint)});
  updater["pubkey"] = std::string(c.updater_pubkey);
  cfg.plugins.emplace("updater", std::move(updater));

  // Copies the spans, not the bytes they refer to, so the embedded data must outlive the context.
  ctx.assets = std::make_unique<const EmbeddedAssetTable>(assets);

  ctx.package_info.name = c.product_name;
  auto version = parse_semver(c.version);
  WENDLE_TRY(version);
  ctx.package_info.version = std::move(*version);
  ctx.package_info.authors = c.authors;
  ctx.package_info.description = c.description;
  ctx.package_info.crate_name = c.crate_name;

  ctx.permission_manifests = build_permission_manifests();
  // Needs the manifests from the line above. A rule that names an unknown permission fails the
  // whole context here, at start, and not at the first call.
  auto grants = resolve_command_grants(ctx.permission_manifests, grant_rules());
  WENDLE_TRY(grants);
  ctx.command_grants = std::move(*grants);

  ctx.default_window_icon = default_window_icon();
  return ctx;
}

namespace {

struct ThreadJob {
  const EmbeddedAssetTable* assets;
  const ContextConstants* constants;
  // Stays empty until the thread stores an outcome, which lets the caller tell a missing result
  // from a failed one.
  std::optional<core::Result<Context>> result;
};

void* run_app_context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "wendle-context");
  // An exception that left the thread function would end the process, so each one becomes an error
  // result.
  try {
    job->result = build_app_context(*job->assets, *job->constants);
  } catch (const std::exception& e) {
    job->result = core::fail("{}", e.what());
  } catch (...) {
    job->result = core::fail("unknown failure");
  }
  return nullptr;
}

}  // namespace

core::Result<Context> build_context_on_thread(const EmbeddedAssetTable& assets, const ContextConstants& constants) {
  // The thread gets a pointer to this local, so the function must not return between a successful
  // create and the join.
  ThreadJob job{&assets, &constants, std::nullopt};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return core::fail("unable to create thread with 8MiB stack: {}", std::strerror(rc));
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, &run_app_context_thread, &job);
  // The attributes are needed only for the create call, so they are released on success and
  // failure alike.
  pthread_attr_destroy(&attr);
  if (rc != 0) return core::fail("unable to create thread with 8MiB stack: {}", std::strerror(rc));
  if (int jrc = pthread_join(thread, nullptr); jrc != 0)
    return core::fail("failed to join the context thread: {}", std::strerror(jrc));
  if (!job.result) return core::fail("the context thread ended without a result");
  return std::move(*job.result);
}

// Returns only with a usable context, so callers have no error to check.
Context build_context_or_exit(const EmbeddedAssetTable& assets, const ContextConstants& constants) {
  auto ctx = build_context_on_thread(assets, constants);
  if (ctx) return std::move(*ctx);
  std::fprintf(stderr, "thread 'wendle-context' failed: %s\n", ctx.error().text().c_str());
  std::fputs("the generated Wendle `Context` panicked during creation\n", stderr);
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace wendle
