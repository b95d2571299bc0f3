#pragma once
// libcurl is opened on the first HTTP request (the start-up's health probe,
// on the launch thread) instead of at exec: with the libraries it brings it
// measured about 20 ms of every start. The curl_* functions this program
// calls are defined here and forward to the opened library.
#include <optional>
#include <string>

namespace core {

// Why libcurl could not be had, once a call found it missing.
std::optional<std::string> curl_library_error();

// Opens libcurl and looks up every function this program calls, now.
void open_curl_library();

}  // namespace core
