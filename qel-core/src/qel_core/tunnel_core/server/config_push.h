#pragma once
// Configuration pushes (type 31) that arrive on the relay connections of a
// server-managed instance. They are checked here (verified server, the
// node's own managed identity, content digest, one digest per revision) and
// queued; the managed-configuration side applies them in revision order and
// acknowledges them on its control connection. Nothing is applied here.
//
//   auto pending = std::make_shared<PendingConfigPushes>();
//   side.config_push.store(make_config_push_handler(pending));
//   ...                                  // consumer:
//   auto t = pending->ticket();
//   auto batch = pending->take_all();    // empty: co_await pending->wait(t)

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/error.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/tunnel_core/server/inbound.h"

namespace qel_core::tunnel_core::server {

// Revision to content digest of the pushes accepted so far (at most 32; the
// smallest revision goes first).
class PushRevisionCache {
 public:
  static constexpr size_t kCapacity = 32;
  // False when the revision is known with another digest (the first stays).
  bool admit(uint64_t revision, std::span<const uint8_t> digest);
  size_t size() const;
  bool contains(uint64_t revision) const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::vector<uint8_t>> entries_;
};

// Pushes waiting for the consumer, in arrival order: at most 8, one per
// revision, the oldest dropped to make room.
class PendingConfigPushes {
 public:
  static constexpr size_t kCapacity = 8;

  void push(protocol::SubscriptionConfigEnvelope envelope);
  // Everything queued, in arrival order; the queue is empty after.
  std::vector<protocol::SubscriptionConfigEnvelope> take_all();
  size_t size() const;

  base::async::Notify::Ticket ticket() { return wake_.ticket(); }
  // Completes once something was pushed after `t`.
  boost::asio::awaitable<void> wait(base::async::Notify::Ticket t) { return wake_.wait(t); }

  PushRevisionCache& cache() { return cache_; }

 private:
  mutable std::mutex mu_;
  std::deque<protocol::SubscriptionConfigEnvelope> queue_;
  base::async::Notify wake_;
  PushRevisionCache cache_;
};

// One type-31 payload from the connection `origin` describes. Errors are
// errors of the frame (undecodable or incomplete envelope); refusals are
// logged and return success. `now_ms` is the wall clock in milliseconds.
base::Result<void> handle_config_push(std::span<const uint8_t> payload, const PushOrigin& origin,
                                      PendingConfigPushes& pending, uint64_t now_ms);

struct ServerSide;
// Whether a server whose registration passed the subscription credential
// check is online now.
bool has_verified_sync_server(const ServerSide& side);

// The handler the server side calls for every type-31 packet.
ConfigPushHandler make_config_push_handler(std::shared_ptr<PendingConfigPushes> pending);

}  // namespace qel_core::tunnel_core::server
