#include "base/async/wait_list.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace base::async {

void throw_cancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

namespace detail {

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace detail
}  // namespace base::async
