#include "qel_core/tun/loops.h"

#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "qel_core/tun/device.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tun {

namespace {

namespace asio = boost::asio;

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tun::general");
  return l;
}

bool fatal_write_error(const base::Error& e) { return e.is_os(EBADF) || e.is_os(EBADFD); }

// Takes the channel's receiver out of its holder for the life of one write
// loop and puts it back when the loop ends or is aborted, so that at most one
// write loop reads it and the next one finds what is still queued.
class ReceiverLease {
 public:
  explicit ReceiverLease(std::shared_ptr<core::DeviceChannelHolder> holder)
      : holder_(std::move(holder)) {
    std::lock_guard lock(holder_->mu);
    rx_ = std::exchange(holder_->rx, std::nullopt);
  }
  ~ReceiverLease() {
    if (!rx_) return;
    std::lock_guard lock(holder_->mu);
    holder_->rx = std::move(rx_);
  }
  ReceiverLease(const ReceiverLease&) = delete;
  ReceiverLease& operator=(const ReceiverLease&) = delete;
  base::async::Receiver<base::TransmissionBuffer>* get() { return rx_ ? &*rx_ : nullptr; }

 private:
  std::shared_ptr<core::DeviceChannelHolder> holder_;
  std::optional<base::async::Receiver<base::TransmissionBuffer>> rx_;
};

asio::awaitable<base::Result<void>> write_body(LinuxDevice& device,
                                               std::shared_ptr<core::DeviceChannelHolder> holder) {
  ReceiverLease lease(std::move(holder));
  auto* rx = lease.get();
  if (rx == nullptr) {
    co_return base::fail(base::ErrorKind::Other, "device channel is held by another write loop");
  }
  for (;;) {
    auto next = co_await rx->receive();
    if (!next) co_return base::Result<void>{};
    // Write what is queued without waking up in between.
    while (next) {
      auto packet = std::move(*next);
      // The device queue nearly always has room: only a full one costs a
      // wait (and the coroutine frame of the waiting write).
      auto w = device.tun().try_write(packet.as_slice());
      if (!w && (w.error().is_os(EAGAIN) || w.error().is_os(EWOULDBLOCK))) {
        auto write = device.tun().write(packet.as_slice());
        w = co_await std::move(write);
      }
      if (!w) {
        if (fatal_write_error(w.error())) {
          SPDLOG_LOGGER_ERROR(log(), "send to virtual device error: {}", w.error());
          co_return w;
        }
        SPDLOG_LOGGER_DEBUG(log(), "device write dropped a packet: {}", w.error());
      }
      next = rx->try_receive();
    }
  }
}

// An aborted loop (instance stop, device re-creation) ends without a word.
bool aborted(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

void end_instance(const std::shared_ptr<std::atomic<bool>>& stopping,
                  const std::weak_ptr<core::TaskGroup>& group) {
  if (stopping->load()) return;
  if (auto g = group.lock()) g->shutdown();
}

asio::awaitable<void> in_device_loop(std::shared_ptr<LinuxDevice> device,
                                     std::shared_ptr<core::DeviceChannelHolder> holder,
                                     std::shared_ptr<std::atomic<bool>> stopping,
                                     std::weak_ptr<core::TaskGroup> group) {
  auto body = write_body(*device, std::move(holder));
  auto r = co_await std::move(body);
  auto state = co_await asio::this_coro::cancellation_state;
  if (aborted(state)) co_return;
  if (!r) {
    SPDLOG_LOGGER_ERROR(log(), "in_device_loop error, stopping all tasks: {}", r.error());
  } else {
    SPDLOG_LOGGER_WARN(log(), "in_device_loop exited, stopping all tasks");
  }
  end_instance(stopping, group);
}

asio::awaitable<void> out_device_loop(std::shared_ptr<LinuxDevice> device, context::DeviceMode mode,
                                      std::shared_ptr<OutboundHandler> outbound,
                                      std::shared_ptr<std::atomic<bool>> stopping,
                                      std::weak_ptr<core::TaskGroup> group) {
  auto body = device_read_loop(*device, mode, outbound.get());
  auto r = co_await std::move(body);
  auto state = co_await asio::this_coro::cancellation_state;
  if (aborted(state)) co_return;
  if (!r) {
    SPDLOG_LOGGER_ERROR(log(), "out_device_loop error, stopping all tasks: {}", r.error());
  } else {
    SPDLOG_LOGGER_WARN(log(), "out_device_loop exited, stopping all tasks");
  }
  end_instance(stopping, group);
}

}  // namespace

core::DeviceLoops start_device_loops(const std::shared_ptr<core::TaskGroup>& group,
                                     std::shared_ptr<LinuxDevice> device, core::DeviceInputs inputs,
                                     context::DeviceMode mode,
                                     std::shared_ptr<OutboundHandler> outbound) {
  core::DeviceLoops loops;
  loops.restarting = std::make_shared<std::atomic<bool>>(false);
  loops.device = device;
  if (!group) return loops;
  std::weak_ptr<core::TaskGroup> weak = group;
  loops.write = group->spawn(in_device_loop(device, inputs.channel, loops.restarting, weak),
                             /*keep_open=*/true);
  loops.read =
      group->spawn(out_device_loop(device, mode, std::move(outbound), loops.restarting, weak),
                   /*keep_open=*/true);
  return loops;
}

asio::awaitable<void> stop_device_loops(core::DeviceLoops loops) {
  if (loops.restarting) loops.restarting->store(true);
  co_await core::TaskGroup::abort_and_wait(loops.write);
  co_await core::TaskGroup::abort_and_wait(loops.read);
}

}  // namespace qel_core::tun
