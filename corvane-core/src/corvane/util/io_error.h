#pragma once
// I/O errors of the peer library: a kind, the operating system's error code
// when the system reported it, and otherwise a text of our own. Callers test
// the kind or the code (port conflicts decide whether another port is tried),
// so these errors stay distinct from the general error value until they leave
// the library (`to_error`).

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace corvane::util {

enum class IoErrorKind {
  AddrInUse,
  PermissionDenied,
  TimedOut,
  InvalidInput,
  InvalidData,
  Unsupported,
  NetworkUnreachable,
  WouldBlock,
  Interrupted,
  ConnectionRefused,
  ConnectionReset,
  WriteZero,
  Other,
};

// The readable name of a kind ("address in use", "timed out", ...).
std::string_view to_string(IoErrorKind kind);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // From an errno value; the kind follows the code.
  static IoError from_os(int code);
  // From `errno` as it is now.
  static IoError last_os() { return from_os(errno); }
  // From an Asio/system error code (system codes keep their errno).
  static IoError from_code(const boost::system::error_code& ec);

  IoErrorKind kind() const { return kind_; }
  // The errno value, 0 when the error did not come from the system.
  int os_code() const { return os_code_; }
  // "Address already in use (os error 98)" or the error's own text.
  std::string message() const;
  // Structured form for diagnostics: Os { code: 98, kind: address in use, message: "..." }.
  std::string debug() const;

  // The general error value with the same text.
  base::Error to_error() const;

  bool operator==(const IoError&) const = default;

 private:
  IoErrorKind kind_;
  std::string text_;
  int os_code_ = 0;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string text) {
  return std::unexpected<IoError>(IoError(kind, std::move(text)));
}
inline std::unexpected<IoError> io_fail(IoError e) {
  return std::unexpected<IoError>(std::move(e));
}
inline std::unexpected<IoError> os_fail(int code) {
  return std::unexpected<IoError>(IoError::from_os(code));
}
inline std::unexpected<IoError> last_os_fail() { return os_fail(errno); }

}  // namespace corvane::util

template <>
struct fmt::formatter<corvane::util::IoError> : fmt::formatter<std::string_view> {
  auto format(const corvane::util::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
