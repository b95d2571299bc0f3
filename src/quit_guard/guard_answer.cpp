/*
 * Asks the web server what is still running and tells it to stop, both over local HTTP with a
 * bearer token. The token is looked up first, then the server's trust is checked, and if either
 * step fails no request goes out. Answers become counts and a dialog language, or a reason that
 * callers can print.
 */
#include "quit_guard/guard_answer.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/text.h"
#include "quit_guard/dev_token.h"
#include "quit_guard/quit_shell.h"
#include "webserver_supervise/resolve.h"

namespace wendle {

std::string quoted_language_text(std::string_view text) { return core::debug_quoted(text); }

core::Result<GuardAnswer> read_guard_answer(std::string_view body,
                                            const std::function<void(std::string_view)>& say) {
  auto counts = core::read_json_text<GuardCountsBody>(body);
  if (!counts) return core::fail("invalid response: {}", counts.error());
  GuardAnswer answer{counts->activeRuns, counts->armedSchedules, QuitLanguage::Chinese};
  const core::JsonValue& language = counts->language;
  // An absent field keeps the discarded default and falls back to Chinese, whereas an explicit
  // null is a value of the wrong type and fails the whole answer at the next check.
  if (language.is_discarded()) {
    say("quit-guard: missing language; falling back to zh");
    return answer;
  }
  if (!language.is_string()) return core::fail("invalid language type");
  const auto& text = language.get_ref<const std::string&>();
  if (text == "en") {
    answer.language = QuitLanguage::English;
  } else if (text != "zh") {
    say(fmt::format("quit-guard: invalid language {}; falling back to zh", quoted_language_text(text)));
  }
  return answer;
}

namespace {

// The reason stays an enum here because the two callers word it differently.
enum class NoBearer { missing_token, server_not_verified };

std::expected<std::string, NoBearer> bearer_or_why(const QuitShell& shell) {
  std::optional<std::string> token;
  if (auto script = locate_web_server_script(shell.web->shell_paths())) {
    token = read_dev_token(script->script.parent_path(), resolve_data_dir());
  }
  if (!token) return std::unexpected(NoBearer::missing_token);
  // An unset trust hook counts as not verified.
  if (!shell.server_trusted || !shell.server_trusted()) return std::unexpected(NoBearer::server_not_verified);
  return std::move(*token);
}

}  // namespace

core::Result<std::string> quit_bearer(const QuitShell& shell) {
  auto bearer = bearer_or_why(shell);
  if (!bearer) return core::fail(bearer.error() == NoBearer::missing_token ? "missing auth token" : "web server not verified");
  return std::move(*bearer);
}

namespace {

std::string quit_url(std::string_view path) { return fmt::format("http://localhost:{}{}", resolve_web_port(), path); }

}  // namespace

core::Result<GuardAnswer> query_quit_guard(const QuitShell& shell) {
  auto bearer = quit_bearer(shell);
  WENDLE_TRY(bearer);
  core::HttpRequest request;
  request.method = "GET";
  request.url = quit_url("/api/quit-guard");
  request.bearer = std::move(*bearer);
  request.timeout = kQuitRequestTimeout;
  auto response = core::http_request(request);
  // Whatever the transport error was, the caller gets this one text.
  if (!response) return core::fail("host unreachable");
  if (response->status != 200) return core::fail("non-200 status {}", response->status);
  return read_guard_answer(response->body, [&shell](std::string_view line) { shell.say(line); });
}

core::Result<bool> post_quit_intent(const QuitShell& shell) {
  auto bearer = bearer_or_why(shell);
  if (!bearer) {
    if (bearer.error() == NoBearer::missing_token) return core::fail("quit-intent: no token; continuing exit (stop)");
    return core::fail("quit-intent: web server not verified; continuing exit (stop)");
  }
  core::HttpRequest request;
  request.method = "POST";
  request.url = quit_url("/api/quit-intent");
  request.bearer = std::move(*bearer);
  request.body = std::string(kQuitIntentBody);
  request.content_type = "application/json";
  request.timeout = kQuitRequestTimeout;
  auto response = core::http_request(request);
  // Once a request has been tried, a transport failure and a status such as 503 both give false;
  // an error means that nothing was sent, and its text is a full line for send_quit_intent to
  // print.
  return response && response->status == 200;
}

}  // namespace wendle
