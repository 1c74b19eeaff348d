#include "base/async/blocking.h"

namespace base::async {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace base::async
