/*
 * Runs one blocking HTTP exchange on a new curl handle per call. http_request turns the request
 * into curl options, and curl_easy_perform then calls write_header and write_body, which fill the
 * response through pointers to http_request's locals. http_get and http_post_json only build a
 * request and hand it on. Calls share nothing here but the once-only library set-up, which each
 * request makes sure of before it asks for a handle.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/curl_library.h"

namespace core {
namespace {

// Callers that arrive together wait here until the first has finished the set-up, so none goes on
// to use a half-initialised libcurl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrowed by curl for one transfer. `overflow` lets http_request tell a body over the cap from
// curl's other write failures.
struct Sink {
  std::string* body;
  std::size_t cap;
  bool overflow = false;
};

// A chunk that would pass the cap is refused whole: with a cap of 10 and 8 bytes held, 2 more fit
// and 3 do not. Returning 0 for a chunk that has bytes makes curl abort the transfer.
std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (sink->body->size() + len > sink->cap) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// Curl passes one whole header line per call, line end included. Each path returns `len`, even for
// a line that is skipped, since any other count would abort the transfer.
std::size_t write_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // Followed redirects also start a new status line, so only the last response's headers remain.
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100-continue)
    return len;
  }
  const auto colon = line.find(':');
  // The blank line that closes the header block ends up here.
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // A repeated header, such as Set-Cookie, stays as separate pairs in the order received.
  headers->emplace_back(std::move(name), std::string(value));
  return len;
}

std::optional<std::string> url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost" || lower == "::1") return true;
  if (!lower.starts_with("127.")) return false;
  int dots = 0;
  for (char c : lower) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

void prepare_http_client() {
  open_curl_library();
  global_init();
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    const auto why = curl_library_error();
    return fail("failed to initialise HTTP client{}", why ? ": " + *why : "");
  }
  CURL* h = curl.get();

  HttpResponse response;
  Sink sink{&response.body, request.max_body_bytes};
  // Starts empty so that, after a failure, an empty buffer means curl left no detail and the
  // general text for the code is used.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  // "*" overrides any proxy named in the environment for this handle.
  if (auto host = url_host(request.url); host && is_loopback_host(*host))
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  struct curl_slist* headers = nullptr;
  std::vector<std::string> header_lines;
  for (const auto& [k, v] : request.headers) header_lines.push_back(k + ": " + v);
  // Curl holds back an Authorization header set this way when a redirect leads to another host.
  if (request.bearer) header_lines.push_back("Authorization: Bearer " + *request.bearer);
  if (request.body) {
    header_lines.push_back("Content-Type: " + request.content_type);
    // A name with no value removes the header. Curl would otherwise add "Expect: 100-continue" to
    // some larger bodies and pause for the server's answer.
    header_lines.push_back("Expect:");
  }
  for (const auto& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  // The handle keeps only a pointer to the list, so the guard must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // Other methods, and a GET with a body, take the last branch. It changes only the method word;
  // the body options below still make curl send the body.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // Curl does not copy these bytes; `request` holds them until the transfer ends. The explicit
    // size lets a body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Checked first, because curl itself would only report a failed write.
    if (sink.overflow) return fail("response body exceeds {} bytes", request.max_body_bytes);
    return fail(error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout, std::optional<std::string> bearer) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  r.bearer = std::move(bearer);
  return http_request(r);
}

Result<HttpResponse> http_post_json(std::string url, std::string body, std::chrono::milliseconds timeout,
                                    std::optional<std::string> bearer) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = timeout;
  r.bearer = std::move(bearer);
  return http_request(r);
}

// Works on bytes, not characters: a space becomes "%20", and a UTF-8 "é" (C3 A9) becomes "%C3%A9".
// The unsigned type keeps both hex indexes within 0 to 15.
std::string url_encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace core
