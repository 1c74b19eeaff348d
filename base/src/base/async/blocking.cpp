#include "base/async/blocking.h"

namespace base::async {

boost::asio::thread_pool& blocking_pool() {
  // A few threads: the work is short file and process calls, and more of them
  // would only contend for the same disk.
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace base::async
