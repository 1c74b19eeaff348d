#include "qel_core/port_mapping/udp_port_mapping.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "qel_core/nat/udp_relay.h"
#include "qel_core/port_mapping/port_handshake.h"
#include "qel_core/protocol/stream_handshake.h"
#include "quic/driver.h"

namespace qel_core::port_mapping {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::port_mapping::udp_port_mapping");
  return log;
}

constexpr size_t kReceiveBuffer = 65536;

uint64_t next_relay_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// When the relay last carried something either way. Both legs run on the
// relay task's executor, one at a time.
struct Activity {
  Clock::time_point last = Clock::now();
};

// Frames from the far side, each one datagram to the client from the
// mapping's socket.
asio::awaitable<nat::RelayLeg> frames_to_client(quic::RecvStream& recv, nat::UdpFlow& socket,
                                                const base::SocketAddr& client,
                                                Activity& activity) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Datagram frame;
  for (;;) {
    if (co_await nat::relay_cancelled())
      co_return base::fail(base::ErrorKind::Closed, "relay stopped");
    auto got = co_await protocol::read_packet_frame(recv, frame);
    if (!got) co_return base::fail(std::move(got.error()));
    if (!*got) co_return false;  // the far side is done; the client may still send
    activity.last = Clock::now();
    auto sent = socket.send_to(std::span<const uint8_t>(frame.data(), frame.size()), client);
    if (!sent && !nat::transient_udp_error(sent.error().os_code())) {
      co_return base::fail(std::move(sent.error()));
    }
  }
}

// Datagrams of the client, each one frame to the far side, until the relay
// has been idle for `idle`.
asio::awaitable<nat::RelayLeg> client_to_frames(base::async::Receiver<Datagram>& rx,
                                                quic::SendStream& send, Activity& activity,
                                                std::chrono::milliseconds idle) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (co_await nat::relay_cancelled())
      co_return base::fail(base::ErrorKind::Closed, "relay stopped");
    auto item = co_await rx.receive_until(activity.last + idle);
    if (!item) {
      if (item.error().kind() == base::ErrorKind::TimedOut) {
        if (Clock::now() >= activity.last + idle) co_return true;
        continue;  // the far side answered meanwhile
      }
      co_return true;  // the mapping is gone
    }
    activity.last = Clock::now();
    auto written = co_await protocol::write_packet_frame(
        send, std::span<const uint8_t>(item->data(), item->size()));
    if (!written) co_return base::fail(std::move(written.error()));
  }
}

asio::awaitable<base::Result<void>> relay(const UdpRelay& r, nat::UdpFlow& socket,
                                          base::async::Receiver<Datagram>& rx,
                                          const MappingContext& ctx, UdpMappingTable& table) {
  auto halves = co_await ctx.opener->open_bi(r.virtual_target_ip);
  if (!halves) co_return base::fail(std::move(halves.error()));
  auto& [send, recv] = *halves;
  auto sent = co_await protocol::send_proxy_handshake(
      send, port_handshake(MappingKind::Udp, r.client, r.destination, r.dst_port));
  if (!sent) co_return base::fail(std::move(sent.error()));
  Activity activity;
  // Both directions on the task's strand (they share the activity); the
  // first to end the relay ends both.
  auto relayed = co_await nat::run_relay_legs(
      frames_to_client(recv, socket, r.client, activity),
      client_to_frames(rx, send, activity, ctx.timings.udp_idle), "udp mapping relay failed");
  // Out of the table before the stream ends: once the far side sees the
  // end, the client's next datagram opens a new relay.
  table.remove_if_own(r.client, r.id);
  co_return relayed;
}

}  // namespace

std::optional<UdpMappingTable::Entry> UdpMappingTable::find(const base::SocketAddr& client) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void UdpMappingTable::insert(const base::SocketAddr& client, Entry entry) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(client, std::move(entry));
}

void UdpMappingTable::remove(const base::SocketAddr& client) {
  std::optional<Entry> gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  if (it == entries_.end()) return;
  gone = std::move(it->second);
  entries_.erase(it);
}

void UdpMappingTable::remove_if_own(const base::SocketAddr& client, uint64_t relay) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(client);
  if (it != entries_.end() && it->second.relay == relay) entries_.erase(it);
}

size_t UdpMappingTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

asio::awaitable<void> udp_port_mapping_task(std::shared_ptr<nat::UdpFlow> socket,
                                            context::PortMapping mapping,
                                            std::shared_ptr<const MappingContext> ctx) {
  const auto home = co_await asio::this_coro::executor;
  if (!socket->attach(home)) co_return;
  auto table = std::make_shared<UdpMappingTable>();
  std::vector<uint8_t> buf(kReceiveBuffer);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->socket().async_receive_from(
        asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (socket->closed() || ec == asio::error::operation_aborted) co_return;
      if (nat::transient_udp_error(ec)) {
        SPDLOG_LOGGER_DEBUG(logger(), "udp port mapping recv error: {}",
                            base::Error::from_code(ec).debug());
        continue;
      }
      SPDLOG_LOGGER_WARN(logger(), "udp port mapping recv error: {}",
                         base::Error::from_code(ec).debug());
      co_await base::async::sleep(ctx->timings.error_pause);
      continue;
    }
    auto entry = table->find(from);
    if (!entry) {
      auto admitted = MappingClients::admit(ctx->clients);
      if (!admitted.slot) {
        if (admitted.warn) {
          SPDLOG_LOGGER_WARN(logger(), "udp port mapping: {} clients open, new ones are dropped",
                             ctx->clients->limit());
        }
        continue;
      }
      auto [tx, rx] = base::async::channel<Datagram>(kClientQueue);
      UdpRelay relay{from, mapping.destination, mapping.virtual_target_ip, mapping.dst_port,
                     next_relay_id()};
      entry = UdpMappingTable::Entry{tx, relay.id};
      table->insert(from, *entry);
      // A closed group drops the task and its queue: the offer below finds
      // the queue closed and removes the entry.
      ctx->spawn(udp_mapping_handle(std::move(relay), socket, std::move(rx), tx, table, ctx,
                                    std::move(*admitted.slot)));
    }
    const auto offered = entry->tx.try_send(Datagram(buf.begin(), buf.begin() + n));
    if (offered == base::async::TrySend::Closed) table->remove_if_own(from, entry->relay);
    // Full: the client sends faster than its stream carries; dropped.
  }
}

asio::awaitable<void> udp_mapping_handle(UdpRelay relay_info, std::shared_ptr<nat::UdpFlow> socket,
                                         base::async::Receiver<Datagram> rx,
                                         [[maybe_unused]] base::async::Sender<Datagram> own_tx,
                                         std::shared_ptr<UdpMappingTable> table,
                                         std::shared_ptr<const MappingContext> ctx,
                                         [[maybe_unused]] MappingClients::Slot slot) {
  auto relayed = co_await relay(relay_info, *socket, rx, *ctx, *table);
  // Aborted with the instance: nothing went wrong with this client.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (!relayed) {
    SPDLOG_LOGGER_ERROR(logger(), "udp_mapping_handle {},src:{}", relayed.error().debug(),
                        relay_info.client);
  }
  table->remove_if_own(relay_info.client, relay_info.id);
}

}  // namespace qel_core::port_mapping
