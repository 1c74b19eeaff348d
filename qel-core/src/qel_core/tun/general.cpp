// The device read loops of a per-packet handler: one per device queue, all
// on the task's strand; a batch per wake-up, each packet handled completely
// and in order before the next one of its queue.

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "qel_core/tun/device.h"
#include "qel_core/tun/loops.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tun {

namespace {

const base::log::Logger& general_log() {
  static const auto l = base::log::get("qel_core::tun::general");
  return l;
}
const base::log::Logger& outbound_log() {
  static const auto l = base::log::get("qel_core::enhanced_tunnel::outbound");
  return l;
}

// Write errors that concern one packet only; anything else means the device
// is gone.
bool fatal_write_error(const base::Error& e) { return e.is_os(EBADF) || e.is_os(EBADFD); }

boost::asio::awaitable<base::Result<void>> handle_one(LinuxDevice& device, context::DeviceMode mode,
                                                      OutboundHandler* outbound,
                                                      base::TransmissionBuffer packet) {
  if (outbound == nullptr) co_return base::Result<void>{};
  if (mode == context::DeviceMode::Tap) {
    auto op = outbound->process_ethernet(std::move(packet));
    auto r = co_await std::move(op);
    if (!r) {
      SPDLOG_LOGGER_WARN(outbound_log(), "EnhancedOutbound Ethernet error: {}", r.error());
      co_return base::Result<void>{};
    }
    if (*r) {
      auto reply = std::move(**r);
      auto write = device.tun().write(reply.as_slice());
      auto w = co_await std::move(write);
      if (!w) {
        if (fatal_write_error(w.error())) co_return w;
        SPDLOG_LOGGER_DEBUG(general_log(), "reply frame dropped: {}", w.error());
      }
    }
    co_return base::Result<void>{};
  }
  auto s = packet.as_slice();
  if (s.empty() || (s[0] >> 4) != 4) co_return base::Result<void>{};
  auto op = outbound->process(std::move(packet));
  auto r = co_await std::move(op);
  if (!r) SPDLOG_LOGGER_WARN(outbound_log(), "EnhancedOutbound error: {}", r.error());
  co_return base::Result<void>{};
}

// Reads queue `queue` until a device error ends the loop (returned).
boost::asio::awaitable<base::Result<void>> queue_read_loop(
    std::shared_ptr<LinuxDevice> device, size_t queue, context::DeviceMode mode,
    std::shared_ptr<OutboundHandler> outbound) {
  auto& tun = device->tun();
  std::vector<base::TransmissionBuffer> batch;
  batch.reserve(kReadBatch);
  for (;;) {
    auto got = tun.read_batch(queue, batch, kReadBatch);
    if (!got) co_return base::fail(std::move(got.error()));
    if (got->oversized > 0) {
      SPDLOG_LOGGER_WARN(general_log(), "dropped {} packet(s) larger than {} bytes (last: {})",
                         got->oversized, platform::tun::kMaxPacket, got->last_oversized);
    }
    for (auto& packet : batch) {
      auto one = handle_one(*device, mode, outbound.get(), std::move(packet));
      auto r = co_await std::move(one);
      if (!r) co_return r;
    }
    batch.clear();
    if (got->would_block) {
      auto wait = tun.wait_readable(queue);
      auto w = co_await std::move(wait);
      if (!w) co_return w;
    }
  }
}

}  // namespace

boost::asio::awaitable<base::Result<void>> device_read_loops(
    std::shared_ptr<LinuxDevice> device, context::DeviceMode mode,
    std::shared_ptr<OutboundHandler> outbound) {
  namespace asio = boost::asio;
  const size_t queues = device->tun().queue_count();
  if (queues <= 1) {
    auto loop = queue_read_loop(std::move(device), 0, mode, std::move(outbound));
    co_return co_await std::move(loop);
  }
  // The loops run on this task's strand, so the handler sees one packet at a
  // time as before. That also keeps every cancellation inline: Asio 1.81's
  // co_spawn forwards a cancellation by dispatching to the spawned
  // coroutine's executor, and from another executor that dispatch can run
  // after the group (and the signal it points to) is gone. The first loop to
  // end cancels the others; all have ended (none touches the device any
  // more) before this returns. Cancelling this task cancels them too.
  const auto ex = co_await asio::this_coro::executor;
  auto spawn = [&](size_t q) {
    return asio::co_spawn(ex, queue_read_loop(device, q, mode, outbound), asio::deferred);
  };
  std::vector<decltype(spawn(0))> loops;
  loops.reserve(queues);
  for (size_t q = 0; q < queues; ++q) loops.push_back(spawn(q));
  auto group = asio::experimental::make_parallel_group(std::move(loops));
  auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const size_t first = std::get<0>(ended).front();
  if (const auto& e = std::get<1>(ended)[first]) {
    co_return base::failf(base::ErrorKind::Other, "device queue {} read loop: {}", first,
                          base::exception_text(e));
  }
  co_return std::move(std::get<2>(ended)[first]);
}

}  // namespace qel_core::tun
