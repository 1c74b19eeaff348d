/*
 * Logs how a detached task ended: a returned failure with its full() text, and any exception at
 * error level with its what() text, or as unknown when it is not a std::exception.
 */
#include "base/async/spawn.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace base::async::detail {

void log_task_end(const base::log::Logger& log, const std::string& what, std::exception_ptr e,
                  const Error* failure) {
  if (failure != nullptr) {
    SPDLOG_LOGGER_ERROR(log, "{} failed: {}", what, failure->full());
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Only operation_aborted counts as cancellation and goes to debug; any other system error is a
    // failure.
    if (se.code() == boost::asio::error::operation_aborted) {
      SPDLOG_LOGGER_DEBUG(log, "{} cancelled", what);
      return;
    }
    SPDLOG_LOGGER_ERROR(log, "{} failed: {}", what, se.what());
  } catch (const std::exception& ex) {
    SPDLOG_LOGGER_ERROR(log, "{} failed: {}", what, ex.what());
  } catch (...) {
    SPDLOG_LOGGER_ERROR(log, "{} failed: unknown exception", what);
  }
}

}  // namespace base::async::detail
