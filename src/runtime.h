#pragma once
// The process's multi-thread asynchronous runtime.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace qel2 {

// Runs `body` on a new multi-thread io_context (one thread per core) until it
// completes, then stops the runtime; tasks still running are dropped, and so
// are the calls on the blocking pool, which ends (base/async/blocking.h).
base::Result<void> block_on(std::function<boost::asio::awaitable<base::Result<void>>()> body);

}  // namespace qel2
