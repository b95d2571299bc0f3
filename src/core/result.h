#pragma once
// Errors are values: a fallible operation returns its value or an Error, the
// system's own text with the kind of failure a caller may act on. Nothing
// crosses a thread or process boundary as an exception.
// g++ 12 has no <format>: texts are built with fmt, which follows the same syntax.
#include <expected>
#include <fmt/format.h>
#include <string>
#include <type_traits>
#include <utility>

namespace core {

// What a caller may do differently about a failure; most are `other`, and
// the text says the rest.
enum class ErrorKind {
  other,
  closed,  // the peer ended the connection or stream before the end
  in_use,  // an address, port or name is held by someone else
  missing, // something the operation needs is not there
  damaged, // a stored file is damaged past reading
};

// The text is the error: it is what pages, logs and stored files show, and
// an Error is a string everywhere a text is wanted (formatting, comparing,
// appending). Built from a plain text its kind is `other`, so a text still
// converts wherever an error is expected.
struct Error : std::string {
  ErrorKind kind = ErrorKind::other;

  Error() = default;
  Error(std::string text) : std::string(std::move(text)) {}
  Error(const char* text) : std::string(text) {}
  Error(ErrorKind k, std::string text) : std::string(std::move(text)), kind(k) {}

  const std::string& message() const { return *this; }
};

// A value or an Error. Dropping one unread is a warning: a caller that may
// ignore a failure says so with a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Base other) : Base(std::move(other)) {}

  // Compares as std::expected does (with a result, an unexpected or a value);
  // without this the standard's value comparison would take a Result as the
  // value.
  template <class U>
  friend bool operator==(const Result& a, const U& b) {
    const Base& base = a;
    if constexpr (requires { typename U::Base; requires std::is_base_of_v<typename U::Base, U>; })
      return base == static_cast<const typename U::Base&>(b);
    else
      return base == b;
  }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(std::move(message));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(std::in_place, kind, std::move(message));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> pattern, Args&&... args) {
  return std::unexpected<Error>(fmt::format(pattern, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> pattern, Args&&... args) {
  return std::unexpected<Error>(std::in_place, kind, fmt::format(pattern, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

// The failed result's error, kind and text, for the caller's own result.
template <class R>
auto error_of(R&& failed) {
  return std::unexpected(std::forward<R>(failed).error());
}

}  // namespace core

// Returns from the enclosing function with the error of `result` (a Result or
// Status, or an expression giving one) when it failed; goes on when it holds.
// An lvalue keeps its error, a temporary gives its error up.
#define WENDLE_TRY(result)                                                          \
  do {                                                                              \
    if (auto&& wendle_try_result_ = (result); !wendle_try_result_)                  \
      return ::core::error_of(std::forward<decltype(wendle_try_result_)>(wendle_try_result_)); \
  } while (false)
