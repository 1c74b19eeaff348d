#include "qel_core/tun/loops.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/notify.h"
#include "base/log.h"
#include "platform/fd_worker.h"
#include "qel_core/tun/datapath_workers.h"
#include "qel_core/tun/device.h"
#include "qel_core/tun/device_direct.h"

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

// The device offered to the receive threads for the life of one write loop
// (none when `direct` is null): taken back when the loop ends or is aborted,
// which waits out a batch being written, so a device being closed or
// re-created never sees a write of theirs after that.
class DirectLease {
 public:
  DirectLease(std::shared_ptr<DeviceDirect> direct, const LinuxDevice& device)
      : direct_(std::move(direct)), tun_(device.shared_tun().get()) {
    if (direct_) direct_->attach(device.shared_tun());
  }
  ~DirectLease() {
    if (direct_) direct_->detach(tun_);
  }
  DirectLease(const DirectLease&) = delete;
  DirectLease& operator=(const DirectLease&) = delete;

 private:
  std::shared_ptr<DeviceDirect> direct_;
  const platform::tun::TunDevice* tun_;
};

// The packets of the channel the write loop holds: counted off as written
// once their batch is done (or when the loop is aborted with them), so the
// receive threads write directly again only behind them.
class Unwritten {
 public:
  explicit Unwritten(DeviceDirect* direct) : direct_(direct) {}
  ~Unwritten() { done(); }
  Unwritten(const Unwritten&) = delete;
  Unwritten& operator=(const Unwritten&) = delete;
  void hold(size_t n) { held_ = n; }
  void done() {
    if (direct_ && held_ > 0) direct_->written(std::exchange(held_, 0));
  }

 private:
  DeviceDirect* direct_;
  size_t held_ = 0;
};

// Packets the write loop hands to the device in one call at most.
constexpr size_t kWriteBatch = 64;

asio::awaitable<base::Result<void>> write_body(LinuxDevice& device,
                                               std::shared_ptr<core::DeviceChannelHolder> holder,
                                               std::shared_ptr<DeviceDirect> direct) {
  ReceiverLease lease(std::move(holder));
  auto* rx = lease.get();
  if (rx == nullptr) {
    co_return base::fail(base::ErrorKind::Other, "device channel is held by another write loop");
  }
  Unwritten unwritten(direct.get());
  DirectLease offered(std::move(direct), device);
  // What is queued goes to the device in one batch, so runs of one TCP flow
  // can be written as one offloaded super-packet.
  std::vector<base::TransmissionBuffer> batch;
  batch.reserve(kWriteBatch);
  for (;;) {
    auto next = co_await rx->receive();
    if (!next) co_return base::Result<void>{};
    batch.push_back(std::move(*next));
    while (batch.size() < kWriteBatch) {
      auto more = rx->try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    unwritten.hold(batch.size());
    std::span<base::TransmissionBuffer> rest(batch);
    while (!rest.empty()) {
      const auto w = device.tun().write_by_flow(rest);
      if (w.fatal()) {
        SPDLOG_LOGGER_ERROR(log(), "send to virtual device error: {}", *w.error);
        co_return base::fail(*w.error);
      }
      if (w.dropped == 1) {
        SPDLOG_LOGGER_DEBUG(log(), "device write dropped a packet: {}", *w.error);
      } else if (w.dropped > 1) {
        SPDLOG_LOGGER_DEBUG(log(), "device write dropped {} packets: {}", w.dropped, *w.error);
      }
      // A batch that moved nothing without being full is not tried again.
      const size_t done = w.done() == 0 && !w.would_block() ? 1 : w.done();
      rest = rest.subspan(std::min(done, rest.size()));
      if (rest.empty() || !w.would_block()) continue;
      // Only a full device queue costs a wait (and the frame of the
      // waiting write); the rest of the batch follows it.
      auto write = device.tun().write(rest.front().as_slice());
      auto r = co_await std::move(write);
      if (!r) {
        if (fatal_write_error(r.error())) {
          SPDLOG_LOGGER_ERROR(log(), "send to virtual device error: {}", r.error());
          co_return r;
        }
        SPDLOG_LOGGER_DEBUG(log(), "device write dropped a packet: {}", r.error());
      }
      rest = rest.subspan(1);
    }
    batch.clear();
    unwritten.done();
  }
}

// The device workers of tun mode: one thread per device queue reads a batch
// and runs it through its outbound stage to the sockets, without an
// executor in between. They stop (and join) before the device they read
// can be closed: the owner of this record holds the device.
class DeviceWorkers {
 public:
  DeviceWorkers(std::shared_ptr<LinuxDevice> device) : device_(std::move(device)) {}
  ~DeviceWorkers() { stop(); }

  base::Result<void> start(std::vector<std::unique_ptr<OutboundBatch>> stages) {
    queues_.reserve(stages.size());
    for (auto& stage : stages) {
      auto q = std::make_unique<Queue>();
      q->stage = std::move(stage);
      q->batch.reserve(kReadBatch);
      queues_.push_back(std::move(q));
    }
    for (size_t i = 0; i < queues_.size(); ++i) {
      Queue* q = queues_[i].get();
      const int fd = device_->tun().queue_fd(i);
      if (fd < 0) return base::fail(base::ErrorKind::Other, "device queue is closed");
      auto w = platform::FdWorker::start(fmt::format("qel-tun{}", i), fd,
                                         [this, q, i] { return drain(*q, i); });
      if (!w) return base::fail(std::move(w.error()).context("device worker"));
      q->worker = std::move(*w);
    }
    return {};
  }

  // Completes when a worker ended on a device error (returned); throws when
  // cancelled.
  boost::asio::awaitable<base::Result<void>> wait_failure() {
    for (;;) {
      const auto ticket = ended_.ticket();
      {
        std::lock_guard lock(mu_);
        if (failure_) co_return base::fail(*failure_);
      }
      co_await ended_.wait(ticket);
    }
  }

  void stop() {
    stopping_.store(true, std::memory_order_release);
    for (auto& q : queues_) {
      if (q->worker) q->worker->stop();
    }
  }

 private:
  struct Queue {
    std::unique_ptr<OutboundBatch> stage;
    std::vector<base::TransmissionBuffer> batch;
    std::unique_ptr<platform::FdWorker> worker;
  };
  // Reads until the queue is empty: the rest of an offloaded super-packet
  // being split does not make the descriptor readable again, so leaving
  // before `would_block` could strand it until the next packet comes.
  bool drain(Queue& q, size_t queue) {
    while (!stopping_.load(std::memory_order_acquire)) {
      q.batch.clear();
      auto got = device_->tun().read_batch(queue, q.batch, kReadBatch);
      if (!got) {
        {
          std::lock_guard lock(mu_);
          if (!failure_) failure_ = std::move(got.error());
        }
        ended_.notify_all();
        return false;
      }
      if (got->oversized > 0) {
        SPDLOG_LOGGER_WARN(log(), "dropped {} packet(s) larger than {} bytes (last: {})",
                           got->oversized, platform::tun::kMaxPacket, got->last_oversized);
      }
      if (!q.batch.empty()) q.stage->process(q.batch);
      if (got->would_block) break;
    }
    return true;
  }

  std::shared_ptr<LinuxDevice> device_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::optional<base::Error> failure_;  // under mu_
  base::async::Notify ended_;
};

// The stages' own tasks, together, until each has ended.
asio::awaitable<void> run_stage_tasks(std::span<asio::awaitable<void>> tasks) {
  using namespace asio::experimental::awaitable_operators;
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) co_return co_await std::move(tasks.front());
  co_await (std::move(tasks.front()) && run_stage_tasks(tasks.subspan(1)));
}

// Tun mode with a batch stage: the workers read the device; this task waits
// for their end running the stages' own tasks, and stops the workers when it
// ends or is aborted. The stages' tasks have ended before it returns.
asio::awaitable<base::Result<void>> worker_read_loop(
    std::shared_ptr<LinuxDevice> device, std::vector<std::unique_ptr<OutboundBatch>> stages) {
  using namespace asio::experimental::awaitable_operators;
  const auto offloads = device->tun().offload_active();
  const size_t device_queues = device->tun().queue_count();
  std::vector<asio::awaitable<void>> tasks;
  for (auto& stage : stages) {
    if (auto t = stage->task()) tasks.push_back(std::move(*t));
  }
  DeviceWorkers workers(std::move(device));
  const size_t queues = stages.size();
  if (auto started = workers.start(std::move(stages)); !started) co_return started;
  SPDLOG_LOGGER_DEBUG(log(), "device read by {} worker(s) on {} queue(s); offloads: {}", queues,
                      device_queues,
                      offloads.tso        ? "segmentation and checksums"
                      : offloads.checksum ? "checksums"
                                          : "none");
  base::Result<void> r = base::fail(base::ErrorKind::Other, "device workers stopped");
  try {
    auto wait = workers.wait_failure();
    auto run = run_stage_tasks(tasks);
    auto first = co_await (std::move(wait) || std::move(run));
    if (first.index() == 0) {
      r = std::move(std::get<0>(first));
    } else {
      auto rest = workers.wait_failure();
      r = co_await std::move(rest);
    }
  } catch (const boost::system::system_error&) {
    // Aborted: the caller tells that apart by its cancellation state.
  }
  workers.stop();
  co_return r;
}

// The batch stages of tun mode, one per device queue the workers read;
// none when the handler takes packets one at a time.
std::vector<std::unique_ptr<OutboundBatch>> batch_stages(OutboundHandler& outbound,
                                                         const LinuxDevice& device,
                                                         context::DeviceMode mode,
                                                         const asio::any_io_executor& ex) {
  std::vector<std::unique_ptr<OutboundBatch>> stages;
  if (mode != context::DeviceMode::Tun || datapath_workers() == 0) return stages;
  // Every queue the device has needs its worker, or the flows the kernel
  // hashes onto it would never be read.
  const size_t wanted = device.tun().queue_count();
  for (size_t i = 0; i < wanted; ++i) {
    auto stage = outbound.make_batch(ex);
    if (!stage) return {};
    stages.push_back(std::move(stage));
  }
  return stages;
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
                                     std::shared_ptr<DeviceDirect> direct,
                                     std::shared_ptr<std::atomic<bool>> stopping,
                                     std::weak_ptr<core::TaskGroup> group) {
  auto body = write_body(*device, std::move(holder), std::move(direct));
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
                                      std::weak_ptr<core::TaskGroup> group,
                                      asio::any_io_executor ex) {
  base::Result<void> r;
  auto stages = outbound ? batch_stages(*outbound, *device, mode, ex)
                         : std::vector<std::unique_ptr<OutboundBatch>>{};
  if (!stages.empty()) {
    auto body = worker_read_loop(device, std::move(stages));
    r = co_await std::move(body);
  } else {
    auto body = device_read_loops(device, mode, std::move(outbound));
    r = co_await std::move(body);
  }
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
  // Tun mode: the receive threads write into the device themselves while the
  // write loop runs; TAP frames keep to the write loop.
  auto direct = mode == context::DeviceMode::Tun ? inputs.direct : nullptr;
  loops.write = group->spawn(
      in_device_loop(device, inputs.channel, std::move(direct), loops.restarting, weak),
      /*keep_open=*/true);
  loops.read = group->spawn(
      out_device_loop(device, mode, std::move(outbound), loops.restarting, weak, group->executor()),
      /*keep_open=*/true);
  return loops;
}

asio::awaitable<void> stop_device_loops(core::DeviceLoops loops) {
  if (loops.restarting) loops.restarting->store(true);
  co_await core::TaskGroup::abort_and_wait(loops.write);
  co_await core::TaskGroup::abort_and_wait(loops.read);
}

}  // namespace qel_core::tun
