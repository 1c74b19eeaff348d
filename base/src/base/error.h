#pragma once
// Errors are values: a kind, a readable text and the context added on the way
// up. The full form reads "outer context: inner context: text".

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  InvalidInput,  // the caller passed something unusable
  InvalidData,   // bytes from outside do not parse or verify
  TimedOut,
  Closed,  // the other side, a channel or the owner has gone
  Other,
};

// Readable name of a kind; the text of an error that has no text of its own.
std::string_view to_string(ErrorKind kind);

class Error {
 public:
  explicit Error(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  // The innermost text, without context (may be empty).
  const std::string& text() const { return text_; }
  bool has_text() const { return !text_.empty(); }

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
};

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

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.full(), ctx);
  }
};
