#pragma once
// Errors are values: a fallible operation returns its value or the system's
// own error text. Nothing crosses a thread or process boundary as an exception.
// g++ 12 has no <format>: texts are built with fmt, which follows the same syntax.
#include <expected>
#include <fmt/format.h>
#include <string>
#include <utility>

namespace core {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> pattern, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(pattern, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

}  // namespace core
