#include "runtime.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/blocking.h"
#include "platform/cpu_count.h"

namespace qel2 {

base::Result<void> block_on(std::function<boost::asio::awaitable<base::Result<void>>()> body) {
  // The packet path runs on threads of its own (receive threads, device
  // workers); the executor runs the control tasks, the server connections
  // and the enhanced tunnel's stack, each serialized on a strand. Every
  // post wakes an idle executor thread, so a pool wider than two mostly
  // buys wake-ups: with eight threads a relayed stream moved half as much
  // at twice the CPU per byte and the idle round trip doubled.
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(platform::usable_cores(), 2));
  // The instances end with the process: their tasks are never torn down one
  // by one. Destroying the context would destroy every pending coroutine
  // frame, and frames that wait inside a strand post to a scheduler that the
  // teardown has already freed (Boost 1.81), so the context stays alive until
  // the process is gone (reachable, not leaked).
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>();
  auto& ctx =
      *kept->emplace_back(std::make_unique<boost::asio::io_context>(static_cast<int>(threads)));
  std::optional<base::Result<void>> out;
  boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e, base::Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        out = base::fail(base::ErrorKind::Other, fmt::format("start-up task failed: {}", x.what()));
      }
    } else {
      out = std::move(r);
    }
    ctx.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  // Before `main` returns: no pool thread may be inside OpenSSL (a trust
  // store read, say) while the exit handlers clean it up.
  base::async::end_blocking_pool();
  if (!out) return base::fail(base::ErrorKind::Other, "start-up task did not finish");
  return std::move(*out);
}

}  // namespace qel2
