/*
 * Groups the raw socket's payloads into flows keyed by protocol, source and destination, and sends
 * each flow through its own spawned sender coroutine: it opens a unidirectional stream, writes the
 * Ip handshake, then one frame per queued payload. IpFlows keeps two tables under one mutex: the
 * live flows, each with a queue sender and an id, and the destinations held as unserved. offer
 * creates an entry and spawns sender_task outside the lock. When sender_task exits, it reports
 * through hold_unserved and removes its own entry with forget. ip_listen_task is the producer that
 * calls offer.
 */
#include "qel_core/enhanced_tunnel/quic_over/ip_flow.h"

#include <fmt/format.h>

#include "base/async/sleep.h"
#include "netstack/errors.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_decisions.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"
#include "qel_core/protocol/stream_handshake.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace asio = boost::asio;

std::string to_debug_string(const IpKey& key) {
  return fmt::format("IpKey {{ protocol: IpNumber({}), src: {}, dest: {} }}", key.protocol,
                     key.src.to_string(), key.dest.to_string());
}

std::shared_ptr<IpFlows> IpFlows::create(std::shared_ptr<StreamOpener> opener, FlowSpawn spawn,
                                         FlowTimings timings) {
  return std::make_shared<IpFlows>(std::move(opener), std::move(spawn), timings);
}

size_t IpFlows::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

uint64_t IpFlows::unserved_drops() const {
  std::lock_guard lock(mu_);
  return unserved_drops_;
}

void IpFlows::offer(const IpKey& key, std::span<const uint8_t> payload) {
  std::optional<base::async::Sender<FlowPayload>> tx;
  std::optional<base::async::Receiver<FlowPayload>> started;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // The emptiness test skips the hash lookup in the common case where no destination is held.
    if (!unserved_.empty()) {
      auto held = unserved_.find(key.dest.value());
      // Only a destination still before retry_at is dropped. After retry_at the entry stays,
      // because its episode_end still decides logging, and the payload goes on to open a flow.
      if (held != unserved_.end() && Clock::now() < held->second.retry_at) {
        ++unserved_drops_;
        return;
      }
    }
    auto it = map_.find(key);
    if (it != map_.end()) {
      tx = it->second.tx;
    } else {
      // The sender stays in the map for later offers and the receiver goes to the new task. The id
      // tells this flow apart from later flows under the same key.
      auto [s, r] = base::async::channel<FlowPayload>(kFlowQueue);
      id = next_id_++;
      map_.emplace(key, Entry{s, id});
      tx = std::move(s);
      started = std::move(r);
    }
  }
  // The spawn runs after mu_ is released, so the lock is never held across the spawn call.
  if (started) {
    // Unstarted (the group closed), the receiver is dropped with the task:
    // the offer below finds the queue closed.
    spawn_(sender_task(weak_from_this(), opener_, timings_, key, id, std::move(*started)));
  }
  // The span points into ip_listen_task's reused buffer, so the payload is copied before it is
  // queued.
  FlowPayload copy(payload.begin(), payload.end());
  // try_send never waits, and a full queue drops the payload. Closed means the flow's task has
  // ended or never started; erasing the entry lets the next payload start a fresh flow.
  if (tx->try_send(std::move(copy)) == base::async::TrySend::Closed) {
    std::lock_guard lock(mu_);
    map_.erase(key);
  }
}

// Records a failed open for `dest` and tells the caller whether to log it.
bool IpFlows::hold_unserved(base::Ipv4 dest) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = unserved_.find(dest.value());
  if (it == unserved_.end()) {
    // When 256 destinations are held, entries whose episode has ended are purged first. If the
    // table is still full, one arbitrary entry is evicted, so it never grows past kUnservedLimit.
    if (unserved_.size() >= kUnservedLimit) {
      std::erase_if(unserved_, [&](const auto& e) { return e.second.episode_end <= now; });
      if (unserved_.size() >= kUnservedLimit) unserved_.erase(unserved_.begin());
    }
    it = unserved_.emplace(dest.value(), Unserved{}).first;
  }
  // A fresh entry's default episode_end is the clock's epoch, so its first failure starts an
  // episode. Example with the default 60 s episode: a failure at t=0 returns true and sets
  // episode_end to 60 s; a failure at 30 s returns false and moves episode_end to 90 s.
  const bool new_episode = it->second.episode_end <= now;
  it->second.retry_at = now + timings_.unserved_retry;
  it->second.episode_end = now + timings_.unserved_episode;
  return new_episode;
}

// A successful open ends the hold, so a later failure starts a new episode that is logged.
void IpFlows::served(base::Ipv4 dest) {
  std::lock_guard lock(mu_);
  if (!unserved_.empty()) unserved_.erase(dest.value());
}

void IpFlows::forget(const IpKey& key, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // The id check keeps an entry that offer created after this flow's queue was found closed.
  if (it != map_.end() && it->second.id == id) map_.erase(it);
}

asio::awaitable<void> IpFlows::sender_task(std::weak_ptr<IpFlows> flows,
                                           std::shared_ptr<StreamOpener> opener,
                                           FlowTimings timings, IpKey key, uint64_t id,
                                           base::async::Receiver<FlowPayload> rx) {
  // Set when no stream could be opened at all.
  bool unserved = false;
  // run captures by reference; this is valid because it is awaited to completion at once in this
  // frame.
  auto run = [&]() -> asio::awaitable<base::Result<void>> {
    auto send = co_await opener->open_uni(key.dest);
    if (!send) {
      // Only a failed open marks the destination unserved. Handshake and write failures are
      // reported normally.
      unserved = true;
      co_return base::fail(std::move(send.error()));
    }
    if (auto self = flows.lock()) self->served(key.dest);
    SPDLOG_LOGGER_INFO(client_log(), "send ip({}) packet {}->{}", ip_protocol_name(key.protocol),
                       key.src.to_string(), key.dest.to_string());
    qel::client::QuicProxyHandshake hs;
    auto* ip = hs.mutable_ip();
    ip->set_ip_next_header_protocol(key.protocol);
    ip->set_src_ip(key.src.value());
    ip->set_dst_ip(key.dest.value());
    auto sent = co_await protocol::send_proxy_handshake(*send, hs);
    if (!sent) co_return base::fail(std::move(sent.error()));
    for (;;) {
      // Closed: the dispatcher is gone (its stack closed).
      auto next = co_await rx.receive_for(timings.flow_idle);
      // An idle timeout and a closed queue both return success, so neither exit is logged as an
      // error.
      if (!next) {
        if (next.error().kind() == base::ErrorKind::TimedOut) {
          SPDLOG_LOGGER_DEBUG(client_log(), "key {} sender idle timeout, closing stream",
                              to_debug_string(key));
        }
        co_return base::Result<void>{};
      }
      auto written = co_await protocol::write_packet_frame(*send, *next);
      if (!written) co_return base::fail(std::move(written.error()));
    }
  };
  auto done = co_await run();
  auto self = flows.lock();
  // A destination no node serves fails every flow at once: one line for
  // the episode, and its payloads are dropped quietly meanwhile.
  const bool report = !done && (!unserved || !self || self->hold_unserved(key.dest));
  if (report) {
    SPDLOG_LOGGER_ERROR(client_log(), "key {} sender task exit: {}", to_debug_string(key),
                        done.error());
  }
  // Payloads still queued are lost with the receiver.
  rx.close();
  if (self) self->forget(key, id);
}

asio::awaitable<void> ip_listen_task(netstack::RawEndpoint raw, std::shared_ptr<IpFlows> flows,
                                     FlowTimings timings) {
  // 65536 bytes covers the largest IPv4 datagram.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = co_await raw.recv(buf);
    if (!got) {
      // Only the stack-closed error ends the task. Any other error pauses error_pause (100 ms by
      // default) and then reading resumes.
      if (got.error().text() == netstack::errors::kStackClosed) co_return;
      SPDLOG_LOGGER_WARN(client_log(), "ip_listen {}", got.error());
      co_await base::async::sleep(timings.error_pause);
      continue;
    }
    flows->offer(IpKey{got->proto, got->src, got->dst},
                 std::span<const uint8_t>(buf.data(), got->length));
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
