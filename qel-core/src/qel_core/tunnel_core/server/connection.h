#pragma once
// One server's connection record and its send queue.
//
// Every packet bound for a server leaves through that server's connection
// task, the only writer of its transport. Other tasks and threads (relay,
// broadcast, gateway sends, remote calls, the device workers) put ready
// bytes into the server's `ServerSendQueue`; the task takes everything that
// is ready as one batch and writes it in order with one transport write. A
// queue item carries a deadline: the task drops items whose deadline has
// passed instead of writing them late.
//
//   auto [queue, receiver] = make_server_send_queue();
//   queue.try_enqueue(bytes, 5s);                    // relay: never waits
//   queue.try_enqueue_batch(sealed_batch, 5s);       // a read batch, one lock
//   co_await queue.enqueue(std::move(bytes), 5s);    // broadcast: waits for room
//
// Wake-ups: an enqueue wakes the task only when the task is parked (has
// found nothing to do and waits). While it is writing, producers only add
// to the queue, and the task finds their items on its next round, so a
// burst costs one wake-up and one write, not one of each per packet.
//
// The sending ends are copyable and shared by any number of tasks on any
// thread; the receiving end has one owner (the connection task). When the
// receiving end is gone (the task was aborted) every enqueue fails: the
// queue is closed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/error.h"
#include "base/timings.h"
#include "base/transmission_buffer.h"
#include "qel_core/context/core_config.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"

namespace qel_core::tunnel_core::server {

inline constexpr size_t kServerSendQueueCapacity = 1024;
// The most a ready batch holds: the task serves its other duties (frames,
// heartbeat) between batches, and one write of this size keeps the TLS
// stream busy for well under a millisecond.
inline constexpr size_t kSendBatchItems = kServerSendQueueCapacity;
inline constexpr size_t kSendBatchBytes = 512 * 1024;

struct ServerSendItem {
  base::TransmissionBuffer packet;  // the whole message: header and payload
  base::SteadyClock::time_point deadline;
};

namespace detail {
// The connection task's wake-up, shared by its producers and its frame
// reader. `parked` is set by the task just before it waits; a producer that
// finds it set clears it and notifies, so one park costs at most one
// notify however many producers arrive.
struct SendQueueWake {
  base::async::Notify notify;
  std::atomic<bool> parked{false};

  // Called after an item was made visible (under the queue's lock).
  void wake_if_parked() {
    if (parked.load() && parked.exchange(false)) notify.notify_all();
  }
};
}  // namespace detail

// The sending end.
class ServerSendQueue {
 public:
  // Takes the packet when there is room; false (the packet stays with the
  // caller) when the queue is full or closed. Never waits.
  bool try_enqueue(base::TransmissionBuffer& packet, std::chrono::nanoseconds lifetime) const;

  // Takes packets from the front of `packets`, in order, while there is
  // room, with at most one wake-up for the whole span. Returns how many
  // were taken; those are left empty, the rest stay with the caller (full
  // or closed queue).
  size_t try_enqueue_batch(std::span<base::TransmissionBuffer> packets,
                           std::chrono::nanoseconds lifetime) const;

  // Waits up to `lifetime` for room. Errors: "timeout" (TimedOut) when the
  // time passed, "send queue closed" (Closed) when the task is gone. The
  // packet is released on every path.
  boost::asio::awaitable<base::Result<void>> enqueue(base::TransmissionBuffer packet,
                                                     std::chrono::nanoseconds lifetime) const;

  bool is_closed() const { return tx_.is_closed(); }

 private:
  friend std::pair<ServerSendQueue, class ServerSendReceiver> make_server_send_queue(size_t);
  ServerSendQueue(base::async::Sender<ServerSendItem> tx,
                  std::shared_ptr<detail::SendQueueWake> wake)
      : tx_(std::move(tx)), wake_(std::move(wake)) {}
  mutable base::async::Sender<ServerSendItem> tx_;  // sending does not change the handle
  std::shared_ptr<detail::SendQueueWake> wake_;
};

// The receiving end, owned by the connection task.
class ServerSendReceiver {
 public:
  // Parking, in this order: take a ticket, look for work, and when there is
  // none `park()`, look once more (`has_ready()` and the task's other
  // sources), then wait on the ticket; `unpark()` after the wait. An item
  // accepted at any point is either seen by the second look or wakes the
  // wait, and producers never notify a task that is not parked.
  base::async::Notify::Ticket ticket() const { return wake_->notify.ticket(); }
  void park() const { wake_->parked.store(true); }
  void unpark() const { wake_->parked.store(false); }
  boost::asio::awaitable<bool> wait_until(base::async::Notify::Ticket t,
                                          base::SteadyClock::time_point deadline) const {
    return wake_->notify.wait_until(t, deadline);
  }
  // Something is queued (it is then held for the next batch).
  bool has_ready();
  // The ready items, in order, up to kSendBatchItems items or
  // kSendBatchBytes bytes (at least one item when any is ready). Items
  // whose deadline is earlier than `now` are dropped here. The second form
  // appends to `out`, so the caller can keep its storage.
  std::vector<base::TransmissionBuffer> take_ready_batch(base::SteadyClock::time_point now);
  void take_ready_batch(base::SteadyClock::time_point now,
                        std::vector<base::TransmissionBuffer>& out);
  // Every sender is gone.
  bool exhausted() const { return rx_.is_drained(); }
  void close() { rx_.close(); }

  // Wakes `ticket` holders, e.g. when a frame arrived for the same task.
  const std::shared_ptr<detail::SendQueueWake>& wake() const { return wake_; }

 private:
  friend std::pair<ServerSendQueue, ServerSendReceiver> make_server_send_queue(size_t);
  ServerSendReceiver(base::async::Receiver<ServerSendItem> rx,
                     std::shared_ptr<detail::SendQueueWake> wake)
      : rx_(std::move(rx)), wake_(std::move(wake)) {}
  base::async::Receiver<ServerSendItem> rx_;
  std::shared_ptr<detail::SendQueueWake> wake_;
  std::optional<ServerSendItem> held_;  // looked at, or did not fit the last batch
};

std::pair<ServerSendQueue, ServerSendReceiver> make_server_send_queue(
    size_t capacity = kServerSendQueueCapacity);

// One server's record: created with its queue, first used by registration,
// then moved into the server's connection task.
struct ServerConnection {
  transport::ServerTransport transport;
  context::ServerSettings settings;  // with the instance handles registration reads
  uint32_t server_id = 0;
  std::optional<ServerSendReceiver> receiver;  // taken once, by the task start
  std::shared_ptr<RpcChannel> rpc;
  std::optional<std::string> event_script;  // trimmed, absent when empty
  std::shared_ptr<std::atomic<bool>> subscription_verified =
      std::make_shared<std::atomic<bool>>(false);
  bool subnet_sync_supported = false;
  // The managed network code and device id under a join link.
  std::optional<std::pair<std::string, std::string>> subscription_identity;
  // When a push from an unverified server was last warned about (wall ms).
  std::shared_ptr<std::atomic<uint64_t>> last_unverified_warn_ms =
      std::make_shared<std::atomic<uint64_t>>(0);

  static ServerConnection make(uint32_t server_id, context::ServerSettings settings,
                               ServerSendReceiver receiver, std::shared_ptr<RpcChannel> rpc,
                               const std::optional<std::string>& event_script);
};

}  // namespace qel_core::tunnel_core::server
