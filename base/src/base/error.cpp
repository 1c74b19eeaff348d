#include "base/error.h"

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
    case ErrorKind::Other:
      break;
  }
  return "error";
}

std::string Error::full() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += text_.empty() ? std::string(to_string(kind_)) : text_;
  return out;
}

}  // namespace base
