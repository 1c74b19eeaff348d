/*
 * Implements the server send queue as a bounded channel plus one shared wake record. Senders stamp
 * items with a deadline and call wake_if_parked at most once per successful call. The single
 * receiver holds at most one peeked item and builds batches limited by count and bytes, dropping
 * expired items. ServerConnection::make assembles one server's record around the receiving end.
 */
#include "qel_core/tunnel_core/server/connection.h"

#include "base/async/deadline.h"
#include "qel_core/event_script.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;

std::pair<ServerSendQueue, ServerSendReceiver> make_server_send_queue(size_t capacity) {
  auto [tx, rx] = base::async::channel<ServerSendItem>(capacity);
  // Both ends share this record, so a sender can clear the parked flag the receiver set.
  auto wake = std::make_shared<detail::SendQueueWake>();
  return {ServerSendQueue(std::move(tx), wake), ServerSendReceiver(std::move(rx), wake)};
}

bool ServerSendQueue::try_enqueue(base::TransmissionBuffer& packet,
                                  std::chrono::nanoseconds lifetime) const {
  return try_enqueue_batch(std::span(&packet, 1), lifetime) == 1;
}

size_t ServerSendQueue::try_enqueue_batch(std::span<base::TransmissionBuffer> packets,
                                          std::chrono::nanoseconds lifetime) const {
  if (packets.empty()) return 0;
  const auto deadline = base::SteadyClock::now() + lifetime;
  size_t taken = 0;
  for (auto& packet : packets) {
    ServerSendItem item{std::move(packet), deadline};
    if (tx_.try_send(std::move(item)) != base::async::TrySend::Ok) {
      packet = std::move(item.packet);  // refused: this one and the rest stay
      break;
    }
    ++taken;
  }
  // One wake-up per call, and only when something was taken; an empty span returns before reading
  // the clock.
  if (taken > 0) wake_->wake_if_parked();
  return taken;
}

asio::awaitable<base::Result<void>> ServerSendQueue::enqueue(
    base::TransmissionBuffer packet, std::chrono::nanoseconds lifetime) const {
  if (try_enqueue(packet, lifetime)) co_return base::Result<void>{};
  // try_enqueue refused without taking the packet, so it is still held here; a closed channel
  // fails at once instead of waiting out the lifetime.
  if (tx_.is_closed()) co_return base::fail(base::ErrorKind::Closed, "send queue closed");
  ServerSendItem item{std::move(packet), base::SteadyClock::now() + lifetime};
  auto send = tx_.send(std::move(item));
  // Empty means the wait timed out; otherwise the send's bool, false when the channel closed.
  auto sent = co_await base::async::with_deadline(lifetime, std::move(send));
  if (!sent) co_return base::fail(base::ErrorKind::TimedOut, "timeout");
  if (!*sent) co_return base::fail(base::ErrorKind::Closed, "send queue closed");
  wake_->wake_if_parked();
  co_return base::Result<void>{};
}

bool ServerSendReceiver::has_ready() {
  if (!held_) held_ = rx_.try_receive();  // the next batch starts with it
  return held_.has_value();
}

std::vector<base::TransmissionBuffer> ServerSendReceiver::take_ready_batch(
    base::SteadyClock::time_point now) {
  std::vector<base::TransmissionBuffer> batch;
  take_ready_batch(now, batch);
  return batch;
}

void ServerSendReceiver::take_ready_batch(base::SteadyClock::time_point now,
                                          std::vector<base::TransmissionBuffer>& out) {
  // Limits count only items this call appends after `first`; stale items dropped along the way do
  // not count.
  const size_t first = out.size();
  size_t bytes = 0;
  while (out.size() - first < kSendBatchItems) {
    std::optional<ServerSendItem> item = std::move(held_);
    held_.reset();
    if (!item) item = rx_.try_receive();
    if (!item) break;
    // A held item is checked here too, so one that expired while held is dropped.
    if (item->deadline < now) continue;  // stale: never written late
    const size_t len = item->packet.len();
    // The first item is always taken, however large; a later one that would pass kSendBatchBytes
    // is held for the next call. Example: items of 300 KiB and 300 KiB give a batch of one, since
    // 600 KiB exceeds 512 KiB.
    if (out.size() > first && bytes + len > kSendBatchBytes) {
      held_ = std::move(item);
      break;
    }
    bytes += len;
    out.push_back(std::move(item->packet));
  }
}

ServerConnection ServerConnection::make(uint32_t server_id, context::ServerSettings settings,
                                        ServerSendReceiver receiver,
                                        std::shared_ptr<RpcChannel> rpc,
                                        const std::optional<std::string>& event_script) {
  ServerConnection c;
  c.server_id = server_id;
  // The identity is copied before settings is moved into the record.
  if (settings.subscription_auth) {
    c.subscription_identity.emplace(settings.subscription_auth->auth_text,
                                    settings.subscription_auth->auth_text2);
  }
  c.settings = std::move(settings);
  c.receiver.emplace(std::move(receiver));
  // Without a channel from the caller a fresh one is made, so rpc is never null afterwards.
  c.rpc = rpc ? std::move(rpc) : std::make_shared<RpcChannel>();
  c.event_script = event_script::trimmed_non_empty(event_script);
  return c;
}

}  // namespace qel_core::tunnel_core::server
