// The device read loop: a batch per wake-up, each packet handled completely
// and in order before the next one.

#include <cerrno>
#include <vector>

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

}  // namespace

boost::asio::awaitable<base::Result<void>> device_read_loop(LinuxDevice& device,
                                                            context::DeviceMode mode,
                                                            OutboundHandler* outbound) {
  std::vector<base::TransmissionBuffer> batch;
  batch.reserve(kReadBatch);
  for (;;) {
    auto got = device.tun().read_batch(batch, kReadBatch);
    if (!got) co_return base::fail(std::move(got.error()));
    if (got->oversized > 0) {
      SPDLOG_LOGGER_WARN(general_log(), "dropped {} packet(s) larger than {} bytes (last: {})",
                         got->oversized, platform::tun::kMaxPacket, got->last_oversized);
    }
    for (auto& packet : batch) {
      auto one = handle_one(device, mode, outbound, std::move(packet));
      auto r = co_await std::move(one);
      if (!r) co_return r;
    }
    batch.clear();
    if (got->would_block) {
      auto wait = device.tun().wait_readable();
      auto w = co_await std::move(wait);
      if (!w) co_return w;
    }
  }
}

}  // namespace qel_core::tun
