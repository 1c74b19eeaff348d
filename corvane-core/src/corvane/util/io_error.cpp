/*
 * Translates operating-system and Asio error codes into IoError kinds and texts, and renders them
 * for users, diagnostics and the general error type. from_code routes system codes through
 * from_os, which keeps the errno so message and debug can show it. to_error is the path into
 * base::Error and keeps only three kinds.
 */
#include "corvane/util/io_error.h"

#include <cstring>

#include <boost/asio/error.hpp>

namespace corvane::util {

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::AddrInUse:
      return "address in use";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::InvalidInput:
      return "invalid input";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::NetworkUnreachable:
      return "network unreachable";
    case IoErrorKind::WouldBlock:
      return "would block";
    case IoErrorKind::Interrupted:
      return "interrupted";
    case IoErrorKind::ConnectionRefused:
      return "connection refused";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Other:
      // Other leaves the switch, so it and any value outside the enumeration both read "other".
      break;
  }
  return "other";
}

namespace {

// Any errno not listed becomes Other; from_os still takes its text from the system.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EAFNOSUPPORT:
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
      return IoErrorKind::Unsupported;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_os(int code) {
  // The text is the system's strerror wording; os_code_ is set afterwards because the constructor
  // takes no code.
  IoError e(kind_of_errno(code), std::strerror(code));
  e.os_code_ = code;
  return e;
}

// Only system and generic categories carry errno values. Other categories keep their own message
// under Other, and end of stream gets a fixed text.
IoError IoError::from_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return from_os(ec.value());
  }
  if (ec == boost::asio::error::eof) return IoError(IoErrorKind::Other, "end of stream");
  return IoError(IoErrorKind::Other, ec.message());
}

std::string IoError::message() const {
  // An errno of 0 counts as no system code, so from_os(0) prints like a custom error.
  if (os_code_ != 0) return fmt::format("{} (os error {})", text_, os_code_);
  return text_;
}

std::string IoError::debug() const {
  if (os_code_ != 0) {
    // Doubled braces print as single literal braces in fmt.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code_, to_string(kind_),
                       text_);
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", to_string(kind_), text_);
}

base::Error IoError::to_error() const {
  base::ErrorKind k = base::ErrorKind::Other;
  // Only timed out, invalid input and invalid data keep their kind; address in use and every other
  // kind become Other, with the os error kept in the text from message().
  switch (kind_) {
    case IoErrorKind::TimedOut:
      k = base::ErrorKind::TimedOut;
      break;
    case IoErrorKind::InvalidInput:
      k = base::ErrorKind::InvalidInput;
      break;
    case IoErrorKind::InvalidData:
      k = base::ErrorKind::InvalidData;
      break;
    default:
      break;
  }
  return base::Error(k, message());
}

}  // namespace corvane::util
