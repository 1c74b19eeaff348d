#pragma once
// Errors are values: a kind, a readable text and the context added on the way
// up. The full form reads "outer context: inner context: text".

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace boost::system {
class error_code;
}

namespace base {

enum class ErrorKind {
  InvalidInput,  // the caller passed something unusable
  InvalidData,   // bytes from outside do not parse or verify
  TimedOut,
  Closed,  // the other side, a channel or the owner has gone
  Io,      // the operating system refused; os_code() says why
  Other,
};

// Readable name of a kind; the text of an error that has no text of its own.
std::string_view to_string(ErrorKind kind);

class Error {
 public:
  explicit Error(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  // An error the operating system reported as errno `code`. The text reads
  // "Address already in use (os error 98)"; ETIMEDOUT is TimedOut and EINVAL
  // InvalidInput, every other code is Io. Callers test conditions with
  // `os_code()`, never by the text.
  static Error os(int code);
  // From `errno` as it is now.
  static Error last_os();
  // From an Asio/system error code: system codes keep their errno, end of
  // stream is Closed ("end of stream"), anything else is Other with its message.
  static Error from_code(const boost::system::error_code& ec);

  ErrorKind kind() const { return kind_; }
  // The errno value, 0 when the error did not come from the system.
  int os_code() const { return os_code_; }
  bool is_os(int code) const { return os_code_ != 0 && os_code_ == code; }
  // Structured form for diagnostics: Os { code: 98, kind: address in use,
  // message: "Address already in use" }, or Custom { kind: ..., error: "..." }.
  std::string debug() const;
  // The innermost text, without context (may be empty).
  const std::string& text() const { return text_; }

  // Adds an outer layer of context.
  Error& context(std::string ctx) & {
    contexts_.push_back(std::move(ctx));
    return *this;
  }
  Error&& context(std::string ctx) && {
    contexts_.push_back(std::move(ctx));
    return std::move(*this);
  }

  // "context: inner", outermost first; the kind's name stands for a missing text.
  std::string full() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
  std::vector<std::string> contexts_;  // innermost first
  int os_code_ = 0;
};

// Shorthand for the error side of a Result that failed with errno `code`.
std::unexpected<Error> os_fail(int code);
std::unexpected<Error> last_os_fail();

template <class T>
using Result = std::expected<T, Error>;

// Shorthands for the error side of a Result.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text = {}) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}
template <class... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return fail(kind, fmt::format(f, std::forward<Args>(args)...));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Passes the error of `r` on with an outer context.
template <class T>
std::unexpected<Error> with_context(Result<T>&& r, std::string ctx) {
  return std::unexpected<Error>(std::move(r.error()).context(std::move(ctx)));
}

// The text of a caught exception: what() of a std::exception, else
// "unknown exception".
std::string exception_text(const std::exception_ptr& e);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.full(), ctx);
  }
};
