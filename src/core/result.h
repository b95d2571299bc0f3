#pragma once
// Errors are values: a fallible operation returns its value or an Error, the
// system's own text with the kind of failure a caller may act on. Nothing
// crosses a thread or process boundary as an exception.
// g++ 12 has no <format>: texts are built with fmt, which follows the same syntax.
#include <expected>
#include <fmt/format.h>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace core {

// What a caller may do differently about a failure; most are `other`, and
// the text says the rest.
enum class ErrorKind {
  other,
  closed,     // the peer ended the connection or stream before the end
  in_use,     // an address, port or name is held by someone else
  missing,    // something the operation needs is not there
  damaged,    // a stored file is damaged past reading
  stopped,    // the caller asked the work to stop before it was done
  busy,       // the one who must do it did not take it up in time, or is already doing it
  loop_ended, // the event loop has ended: nothing more runs on the main thread
  late,       // handed to an executor that has stopped taking work
  timed_out,  // it did not end within its time limit
  invalid,    // the request asks for what cannot be done as asked (the caller's error)
};

// The kind says what a caller may act on; the text is what pages, logs and
// stored files show, read only through `text()`. Neither converts from or to
// a plain text on its own: an error made from a text says its kind (or is
// `other` by being made so on purpose), and a caller that forwards one keeps
// it whole (`fail(error)`, `error_of`, `WENDLE_TRY`, and a text formatted
// around it, below).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

  friend bool operator==(const Error&, const Error&) = default;
  // Written to a stream (a log line, a test's message) as its text.
  friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

 private:
  ErrorKind kind_ = ErrorKind::other;
  std::string text_;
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
  return std::unexpected<Error>(std::in_place, std::move(message));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(std::in_place, kind, std::move(message));
}

// Forwards an error whole, its kind with its text.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

namespace detail {
// The kind of the first error among a text's arguments that has one.
template <class... Args>
ErrorKind kind_among(const Args&... args) {
  ErrorKind kind = ErrorKind::other;
  auto take = [&kind]<class A>(const A& arg) {
    if constexpr (std::is_same_v<A, Error>)
      if (kind == ErrorKind::other) kind = arg.kind();
  };
  (take(args), ...);
  return kind;
}
}  // namespace detail

// A text built around another error (its text in a context of the caller's)
// keeps that error's kind: forwarding a failure never turns it into `other`.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> pattern, Args&&... args) {
  const ErrorKind kind = detail::kind_among(args...);
  return std::unexpected<Error>(std::in_place, kind, fmt::format(pattern, std::forward<Args>(args)...));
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

// An error formats as its text, so that a text built around it reads as it
// did when the error was a plain text.
template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const core::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};

// Returns from the enclosing function with the error of `result` (a Result or
// Status, or an expression giving one) when it failed; goes on when it holds.
// An lvalue keeps its error, a temporary gives its error up.
#define WENDLE_TRY(result)                                                          \
  do {                                                                              \
    if (auto&& wendle_try_result_ = (result); !wendle_try_result_)                  \
      return ::core::error_of(std::forward<decltype(wendle_try_result_)>(wendle_try_result_)); \
  } while (false)
