#pragma once
// Remote calls through one server: the table of calls waiting for their
// answer, and the client-list call the peers view makes.
//
// The caller registers a reply slot under a fresh id before it sends the
// request; the server's connection task completes the slot when the answer
// (RpcRes) with that id arrives. An answer nobody waits for is dropped.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/oneshot.h"
#include "base/async/snapshot.h"
#include "base/error.h"
#include "base/transmission_buffer.h"
#include "qel_core/protocol/control_response.h"

namespace qel_core::tunnel_core::server {

struct ServerSet;

// One per server connection (the pending-call table and the id counter).
class RpcChannel {
 public:
  // The next id (previous + 1, starting at 1).
  uint64_t next_id();
  // Stores the sending end under `id` (replacing an earlier one).
  base::async::OneshotReceiver<protocol::RpcMessageResponse> register_call(uint64_t id);
  void forget(uint64_t id);
  // Completes the call `id` if someone waits for it; false otherwise.
  bool complete(protocol::RpcMessageResponse response);
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  uint64_t counter_ = 0;
  std::map<uint64_t, base::async::OneshotSender<protocol::RpcMessageResponse>> calls_;
};

struct RpcTimings {
  std::chrono::milliseconds queue_limit{1000};
  std::chrono::milliseconds reply_limit{3000};
};

// Puts `packet` (header and payload) into the send queue of `server_id`,
// waiting up to `limit` for room, with the server flag set. Errors:
// "未连接服务器" (offline), "未找到服务端 {} 的发送通道" (no queue),
// "connect server task failed" (full for `limit`, or closed).
boost::asio::awaitable<base::Result<void>> send_to_server(const ServerSet& set, uint32_t server_id,
                                                          base::TransmissionBuffer packet,
                                                          std::chrono::nanoseconds limit);

// One client-list call through `server_id`. Errors: "no RPC notifier", those
// of send_to_server, "timeout waiting for response", "closed connection",
// "unexpected response: {}".
boost::asio::awaitable<base::Result<std::vector<protocol::ClientInfo>>> request_client_list(
    const std::map<uint32_t, std::shared_ptr<RpcChannel>>& channels, const ServerSet& set,
    uint32_t server_id, RpcTimings timings = {});

using RpcChannelMap = std::map<uint32_t, std::shared_ptr<RpcChannel>>;

// The whole client list of the network, asked of every online server of the
// instance in configuration order, one after the other. A server that failed
// is logged ("client list target failed: {}") and skipped; servers reporting
// one multi-link instance are asked once, unless that ask failed. Records
// are keyed by their `id` text: the first server's record of an id stays.
// In no defined order; never fails as a whole.
boost::asio::awaitable<std::vector<protocol::ClientInfo>> fetch_client_list(
    const base::async::Snapshot<ServerSet>& servers,
    const base::async::Snapshot<RpcChannelMap>& channels, RpcTimings timings = {});

// The request packet of call `id`: RpcReq, TTL 1, server flag.
base::TransmissionBuffer build_client_list_request(uint64_t id);

}  // namespace qel_core::tunnel_core::server
