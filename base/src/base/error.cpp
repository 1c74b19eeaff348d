/*
 * Turns errno values and Asio error codes into Error values and renders them as plain, structured
 * or context-chained text. Error::os builds every system error: last_os, from_code for system
 * codes, os_fail and last_os_fail all go through it, and that is where os_code_ gets set in this
 * file, which later makes debug() choose the Os form over the Custom one.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace base {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return "invalid input";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::Closed:
      return "closed";
    case ErrorKind::Io:
      return "i/o error";
    case ErrorKind::Other:
      // Other leaves the switch and shares the fallback "error" with any value outside the enum.
      break;
  }
  return "error";
}

namespace {

ErrorKind kind_of_errno(int code) {
  // Only ETIMEDOUT and EINVAL get a kind of their own; every other code, including unknown ones,
  // maps to Io.
  switch (code) {
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINVAL:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Io;
  }
}

// The readable condition of an errno value, for the structured form.
std::string_view errno_name(int code) {
  // Several codes share one name, for example EACCES and EPERM both read "permission denied"; any
  // code not listed reads "other".
  switch (code) {
    case EADDRINUSE:
      return "address in use";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ETIMEDOUT:
      return "timed out";
    case EINVAL:
      return "invalid input";
    case EAFNOSUPPORT:
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
      return "unsupported";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "network unreachable";
    case EAGAIN:
      return "would block";
    case EINTR:
      return "interrupted";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    default:
      return "other";
  }
}

}  // namespace

Error Error::os(int code) {
  // The constructor takes only kind and text, so the errno is stored afterwards; the text is
  // strerror's wording followed by the number.
  Error e(kind_of_errno(code), fmt::format("{} (os error {})", std::strerror(code), code));
  e.os_code_ = code;
  return e;
}

Error Error::last_os() { return os(errno); }

Error Error::from_code(const boost::system::error_code& ec) {
  // The system and generic categories both hold errno values, so they go through os() and keep
  // their code; eof is tested only after that.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os(ec.value());
  }
  if (ec == boost::asio::error::eof) return Error(ErrorKind::Closed, "end of stream");
  return Error(ErrorKind::Other, ec.message());
}

std::string Error::debug() const {
  // A zero code means the error did not come from the system, so an Error built by os(0) still
  // prints in the Custom form.
  if (os_code_ != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code_,
                       errno_name(os_code_), std::strerror(os_code_));
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", to_string(kind_), full());
}

std::unexpected<Error> os_fail(int code) { return std::unexpected<Error>(Error::os(code)); }
std::unexpected<Error> last_os_fail() { return os_fail(errno); }

std::string Error::full() const {
  std::string out;
  // contexts_ is stored innermost first, so walking it in reverse puts the outermost first:
  // contexts {"read", "load"} and text "bad" give "load: read: bad".
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += text_.empty() ? std::string(to_string(kind_)) : text_;
  return out;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    // An exception_ptr can only be inspected by rethrowing it; anything not derived from
    // std::exception falls to the catch-all.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
