/*
 * Defines libcurl's functions under their own names and forwards each call to the library looked
 * up at run time, so callers use the ordinary curl API. Each forwarder finds its target on its
 * first call and keeps the pointer in a static. When there is no target, it returns an error code,
 * a null or a fixed text, or does nothing. open_curl_library looks up the whole set in one go,
 * ahead of those first calls.
 */
#include "core/curl_library.h"

#include <curl/curl.h>

#include <cstdarg>

#include "core/lazy_library.h"

namespace core {
namespace {

LazyLibrary& curl_library() {
  // One shared object, so the lookups, the early resolve and the error text all concern the same
  // library.
  static LazyLibrary library("libcurl.so.4");
  return library;
}

// F is a plain function type, such as CURLcode(long), and must match the declaration in curl.h:
// nothing checks the looked-up symbol against it.
template <class F>
F* real(const char* name) {
  return curl_library().function<F>(name);
}

}  // namespace

std::optional<std::string> curl_library_error() { return curl_library().error(); }

void open_curl_library() {
  // These names match the forwarders below one for one.
  curl_library().resolve({"curl_global_init", "curl_easy_init", "curl_easy_setopt", "curl_easy_getinfo",
                          "curl_easy_perform", "curl_easy_cleanup", "curl_easy_strerror", "curl_slist_append",
                          "curl_slist_free_all", "curl_url", "curl_url_cleanup", "curl_url_set", "curl_url_get",
                          "curl_free"});
}

}  // namespace core

using core::real;

// Each variadic function below starts its arguments after an enum parameter,
// as curl.h declares it and as libcurl itself does; the enums are int-sized,
// so no promotion changes them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  // The lookup runs once, and a null result is kept as well, so a failed lookup is not tried again
  // by later calls.
  static auto* const f = real<CURLcode(long)>("curl_global_init");
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  static auto* const f = real<CURL*()>("curl_easy_init");
  return f ? f() : nullptr;
}

// The one argument after the option has the type the option's number range
// gives it, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static auto* const f = real<CURLcode(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  // Option numbers are grouped by argument type in rising ranges, so the tests must run from low
  // to high. CURLOPT_URL, 10002, passes the first test and is read as a pointer; reading an
  // argument as the wrong type would be undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Data and function pointers alike.
    code = f(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    // Kept apart from long because curl_off_t is 64 bits even where long is 32.
    code = f(handle, option, va_arg(args, curl_off_t));
  } else {
    code = f(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static auto* const f = real<CURLcode(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Every info request takes a pointer to where the result goes, so one pointer type serves them
  // all.
  const CURLcode code = f(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  static auto* const f = real<CURLcode(CURL*)>("curl_easy_perform");
  return f ? f(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  static auto* const f = real<void(CURL*)>("curl_easy_cleanup");
  if (f) f(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  static auto* const f = real<const char*(CURLcode)>("curl_easy_strerror");
  // A literal, which the caller must not free, just as with libcurl's own texts.
  return f ? f(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  static auto* const f = real<curl_slist*(curl_slist*, const char*)>("curl_slist_append");
  // Null means failure and leaves the old list untouched, so a caller that overwrites its only
  // pointer with the result loses the list.
  return f ? f(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  static auto* const f = real<void(curl_slist*)>("curl_slist_free_all");
  if (f) f(list);
}

CURLU* curl_url(void) {
  static auto* const f = real<CURLU*()>("curl_url");
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  static auto* const f = real<void(CURLU*)>("curl_url_cleanup");
  if (f) f(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  static auto* const f = real<CURLUcode(CURLU*, CURLUPart, const char*, unsigned int)>("curl_url_set");
  // The URL calls have their own error type, so a missing target shows up here as out of memory
  // rather than as CURLE_FAILED_INIT.
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  static auto* const f = real<CURLUcode(CURLU*, CURLUPart, char**, unsigned int)>("curl_url_get");
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  static auto* const f = real<void(void*)>("curl_free");
  // Strings handed out by curl_url_get are released through this, so they go back to libcurl's own
  // allocator.
  if (f) f(p);
}

}  // extern "C"
