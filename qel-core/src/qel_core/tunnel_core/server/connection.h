#pragma once
// One server's connection record and its send queue.
//
// Every packet bound for a server leaves through that server's connection
// task, the only writer of its transport. Other tasks (relay, broadcast,
// gateway sends, remote calls) put ready bytes into the server's
// `ServerSendQueue`; the task takes what is ready as one bounded batch and
// writes it in order. A queue item carries a deadline: the task drops items
// whose deadline has passed instead of writing them late.
//
//   auto [queue, receiver] = make_server_send_queue();
//   queue.try_enqueue(std::move(bytes), 5s);        // relay: never waits
//   co_await queue.enqueue(std::move(bytes), 5s);   // broadcast: waits for room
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
// heartbeat) between batches.
inline constexpr size_t kSendBatchItems = 64;
inline constexpr size_t kSendBatchBytes = 256 * 1024;

struct ServerSendItem {
  base::TransmissionBuffer packet;  // the whole message: header and payload
  base::SteadyClock::time_point deadline;
};

namespace detail {
struct SendQueueWake {
  base::async::Notify notify;  // fired after every accepted item
};
}  // namespace detail

// The sending end.
class ServerSendQueue {
 public:
  // Takes the packet when there is room; false (the packet stays with the
  // caller) when the queue is full or closed. Never waits.
  bool try_enqueue(base::TransmissionBuffer& packet, std::chrono::nanoseconds lifetime) const;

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
  // A ticket taken before polling; `wait` completes at once when an item
  // was accepted after it.
  base::async::Notify::Ticket ticket() const { return wake_->notify.ticket(); }
  boost::asio::awaitable<bool> wait_until(base::async::Notify::Ticket t,
                                          base::SteadyClock::time_point deadline) const {
    return wake_->notify.wait_until(t, deadline);
  }
  // The ready items, in order, up to kSendBatchItems items or
  // kSendBatchBytes bytes (at least one item when any is ready). Items
  // whose deadline is earlier than `now` are dropped here.
  std::vector<base::TransmissionBuffer> take_ready_batch(base::SteadyClock::time_point now);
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
  std::optional<ServerSendItem> held_;  // an item that did not fit the last batch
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

  static ServerConnection make(uint32_t server_id, context::ServerSettings settings,
                               ServerSendReceiver receiver, std::shared_ptr<RpcChannel> rpc,
                               const std::optional<std::string>& event_script);
};

}  // namespace qel_core::tunnel_core::server
