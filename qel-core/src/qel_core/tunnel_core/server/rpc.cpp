/*
 * Implements remote calls to one server and the client-list query built on them. A caller takes a
 * fresh id from the server's RpcChannel, registers a oneshot reply slot under it, and sends an
 * RpcReq packet through send_to_server. It then waits for the connection task to hand the matching
 * answer to complete(), or for a deadline. ForgetCall removes the slot on every exit path, so the
 * table only holds calls still being awaited. fetch_client_list runs these calls one server at a
 * time and merges their answers.
 */
#include "qel_core/tunnel_core/server/rpc.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/async/deadline.h"
#include "base/log.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/server/outbound.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;

namespace {

const base::log::Logger& logger() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::rpc");
  return l;
}

}  // namespace

// Ids are taken under mu_, so concurrent callers on one channel never get the same id.
uint64_t RpcChannel::next_id() {
  std::lock_guard lock(mu_);
  return ++counter_;
}

// The channel is built before the lock is taken; only the map insert is guarded.
base::async::OneshotReceiver<protocol::RpcMessageResponse> RpcChannel::register_call(uint64_t id) {
  auto [tx, rx] = base::async::oneshot<protocol::RpcMessageResponse>();
  std::lock_guard lock(mu_);
  calls_.insert_or_assign(id, std::move(tx));
  return std::move(rx);
}

void RpcChannel::forget(uint64_t id) {
  std::optional<base::async::OneshotSender<protocol::RpcMessageResponse>> gone;
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return;
  // `gone` is declared before the lock, so it is destroyed after the lock is released and the
  // sender is never dropped under mu_.
  gone.emplace(std::move(it->second));  // released with the lock's scope end
  calls_.erase(it);
}

bool RpcChannel::complete(protocol::RpcMessageResponse response) {
  std::optional<base::async::OneshotSender<protocol::RpcMessageResponse>> slot;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(response.id);
    if (it == calls_.end()) return false;
    slot.emplace(std::move(it->second));
    calls_.erase(it);
  }
  // The answer is sent after the lock is released, so whatever the send wakes never runs while mu_
  // is held. A second answer with the same id returns false, because the entry was erased.
  slot->send(std::move(response));
  return true;
}

size_t RpcChannel::pending() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

base::TransmissionBuffer build_client_list_request(uint64_t id) {
  const auto payload = protocol::encode_client_list_request(id);
  // The buffer has room for the header and `payload.size()` payload bytes. The payload is copied
  // in at offset zero of payload_mut().
  auto buffer = new_server_packet(payload.size());
  auto packet = protocol::NetPacket::create(std::move(buffer));
  // A buffer of header size and more always makes a packet.
  packet->set_msg_type(protocol::MsgType::RpcReq);
  // With TTL 1 the request goes no further than the server it is sent to.
  packet->set_ttl(1);
  packet->set_server_flag();
  std::copy(payload.begin(), payload.end(), packet->payload_mut().begin());
  return std::move(*packet).into_buffer();
}

asio::awaitable<base::Result<void>> send_to_server(const ServerSet& set, uint32_t server_id,
                                                   base::TransmissionBuffer packet,
                                                   std::chrono::nanoseconds limit) {
  const auto status = set.status ? set.status->get(server_id) : std::nullopt;
  if (!status || !status->online) co_return base::fail(base::ErrorKind::Other, "未连接服务器");
  // Byte 2 of the header carries the flags. Packets shorter than a header are queued without the
  // flag.
  if (packet.len() >= protocol::kHeaderLen) packet.as_mut_slice()[2] |= protocol::kFlagServer;
  const ServerSendQueue* q = set.queue(server_id);
  if (q == nullptr) {
    co_return base::failf(base::ErrorKind::Other, "未找到服务端 {} 的发送通道", server_id);
  }
  // The queue handle is copied out of `set`, so the awaited enqueue does not refer into the set's
  // map while suspended.
  ServerSendQueue queue = *q;
  auto r = co_await queue.enqueue(std::move(packet), limit);
  if (!r) co_return base::fail(base::ErrorKind::Other, "connect server task failed");
  co_return base::Result<void>{};
}

namespace {

std::string describe(const protocol::RpcMessageResponse& r) {
  return fmt::format("RpcMessageResponse {{ id: {}, rpc_res_payload: {} }}", r.id,
                     r.client_list ? fmt::format("ClientListRes({} clients)", r.client_list->size())
                                   : std::string("None"));
}

// Removes the call's entry however the call ends.
struct ForgetCall {
  RpcChannel* channel;
  uint64_t id;
  ~ForgetCall() { channel->forget(id); }
};

}  // namespace

asio::awaitable<base::Result<std::vector<protocol::ClientInfo>>> request_client_list(
    const std::map<uint32_t, std::shared_ptr<RpcChannel>>& channels, const ServerSet& set,
    uint32_t server_id, RpcTimings timings) {
  auto it = channels.find(server_id);
  if (it == channels.end() || !it->second) {
    co_return base::fail(base::ErrorKind::Other, "no RPC notifier");
  }
  std::shared_ptr<RpcChannel> channel = it->second;
  const uint64_t id = channel->next_id();
  auto reply = channel->register_call(id);
  // Declared after register_call, so the slot is forgotten on every return below, on timeout and
  // when the coroutine is destroyed. After a successful complete() the entry is already gone and
  // forget does nothing.
  ForgetCall forget{channel.get(), id};
  auto packet = build_client_list_request(id);
  auto sent = co_await send_to_server(set, server_id, std::move(packet), timings.queue_limit);
  if (!sent) co_return base::fail(std::move(sent.error()));
  auto wait = reply.receive();
  // `got` is empty when reply_limit passes first. `*got` is empty when the sending end was dropped
  // without a value, for example when a later register_call replaced it under the same id.
  auto got = co_await base::async::with_deadline(timings.reply_limit, std::move(wait));
  if (!got) co_return base::fail(base::ErrorKind::TimedOut, "timeout waiting for response");
  if (!*got) co_return base::fail(base::ErrorKind::Closed, "closed connection");
  auto& response = **got;
  if (!response.client_list) {
    co_return base::failf(base::ErrorKind::InvalidData, "unexpected response: {}",
                          describe(response));
  }
  co_return std::move(*response.client_list);
}

asio::awaitable<std::vector<protocol::ClientInfo>> fetch_client_list(
    const base::async::Snapshot<ServerSet>& servers,
    const base::async::Snapshot<RpcChannelMap>& channels, RpcTimings timings) {
  // The id list comes from the first load only. A server removed later has no status on its later
  // load and is skipped.
  const auto ids = servers.load()->ids;
  std::vector<protocol::ClientInfo> out;
  std::unordered_set<std::string> seen;  // id texts taken
  // Multi-link instances asked, by their id bytes. Strings, not byte
  // vectors in a std::set: g++ 12 at -O3 reports the set's inlined
  // comparison as reading past its bounds (-Wstringop-overread).
  std::unordered_set<std::string> answered;
  for (const uint32_t id : ids) {
    // Each call sees the connections as they are now.
    const auto set = servers.load();
    const auto status = set->status ? set->status->get(id) : std::nullopt;
    if (!status || !status->online) continue;
    std::optional<std::string> instance;
    if (status->multi_link_supported && !status->server_instance_id.empty()) {
      instance.emplace(status->server_instance_id.begin(), status->server_instance_id.end());
      // Servers of one multi-link instance give the same list. Example: servers 0 and 1 both
      // report instance X; if 0 answers, 1 is skipped, and if 0 fails, 1 is asked.
      if (answered.contains(*instance)) continue;
    }
    const auto rpc = channels.load();
    auto call = request_client_list(*rpc, *set, id, timings);
    // Calls are awaited one at a time, so with N servers the worst wait is N times (queue_limit +
    // reply_limit).
    auto list = co_await std::move(call);
    if (!list) {
      SPDLOG_LOGGER_ERROR(logger(), "client list target failed: {}", list.error().full());
      continue;
    }
    // An instance is marked answered only after a successful reply.
    if (instance) answered.insert(std::move(*instance));
    for (auto& info : *list) {
      if (!seen.insert(info.id).second) continue;
      out.push_back(std::move(info));
    }
  }
  co_return out;
}

}  // namespace qel_core::tunnel_core::server
