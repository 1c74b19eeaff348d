#pragma once
// The error of an exception a coroutine let escape (a child of a parallel
// group hands it over as an exception_ptr): a system error as
// Error::from_code, another exception as Other with its text, anything else
// as Other with `what`.

#include <exception>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "base/error.h"

namespace base::async {

inline Error escaped_error(const std::exception_ptr& e, std::string_view what) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return Error::from_code(s.code());
  } catch (const std::exception& s) {
    return Error(ErrorKind::Other, s.what());
  } catch (...) {
    return Error(ErrorKind::Other, std::string(what));
  }
}

}  // namespace base::async
