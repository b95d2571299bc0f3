#pragma once
// Errors are values carrying the text that is printed or sent upstream.
#include <expected>
#include <string>
#include <utility>

namespace echotap {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace echotap
