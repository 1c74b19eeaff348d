/*
 * Wraps each outgoing data packet in an FEC data packet on the caller's path and feeds its shard
 * to a grouper guarded by one mutex. A single worker coroutine codes and sends parity for closed
 * groups: it drains full groups, closes groups past their deadline, then sleeps until the next
 * deadline or the next added packet. Parity send failures are logged per packet and never end the
 * worker; only cancellation does.
 */
#include "qel_core/fec/fec_encoder.h"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "qel_core/fec/fec_packet.h"

namespace qel_core::fec {

using protocol::NetPacket;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::fec::fec_encoder");
  return log;
}

}  // namespace

FecEncoder::FecEncoder(size_t tag_reserve, FecEncoderTimings timings)
    : tag_reserve_(tag_reserve), grouper_(timings.group_deadline) {}

base::Result<NetPacket> FecEncoder::push_packet(const NetPacket& packet) {
  return push_packet(packet, base::SteadyClock::now());
}

base::Result<NetPacket> FecEncoder::push_packet(const NetPacket& packet,
                                                base::SteadyClock::time_point now) {
  const auto data = packet.data();
  // The limit is 65535 because the shard stores the length in two bytes, so a 65536-byte packet is
  // refused before anything joins a group.
  if (data.size() > kMaxPacketLen) {
    return base::failf(base::ErrorKind::InvalidInput, "Packet too big: {}", data.size());
  }
  const base::Ipv4 source = packet.source();
  const base::Ipv4 destination = packet.destination();
  auto shard = make_shard(data);
  FecGrouper::Placed placed;
  {
    std::lock_guard lock(mutex_);
    placed = grouper_.add(source, destination, std::move(shard), now);
  }
  // Logged outside the lock: a slow log sink must not hold up other senders.
  if (placed.dropped) {
    SPDLOG_LOGGER_WARN(logger(),
                       "failed to send batch to worker (channel full), dest={}, group_id={}",
                       placed.dropped->destination, placed.dropped->group_id);
  }
  // Signalled for every packet, even when no group closed, so a worker waiting with no deadline
  // wakes once a new group has one.
  wakeup_.notify_one();

  // The first packet of a group gets index 0, which the encoding leaves out as a default; an empty
  // parity marks it as data.
  return make_fec_packet(FecPacketHeader{.source = source,
                                         .destination = destination,
                                         .ttl = packet.initial_ttl(),
                                         .group_id = placed.group_id,
                                         .packet_index = placed.packet_index,
                                         .parity = std::nullopt},
                         data, tag_reserve_);
}

std::optional<FecBatch> FecEncoder::take_batch() {
  std::lock_guard lock(mutex_);
  return grouper_.take_batch();
}

std::optional<base::SteadyClock::time_point> FecEncoder::earliest_deadline() const {
  std::lock_guard lock(mutex_);
  return grouper_.earliest_deadline();
}

std::vector<FecBatch> FecEncoder::take_expired(base::SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  return grouper_.take_expired(now);
}

boost::asio::awaitable<void> FecEncoder::worker_task(ParitySender& sender) {
  for (;;) {
    // Ticket first: a packet added while this round runs wakes the wait below.
    const auto ticket = wakeup_.ticket();
    // Full groups queued by push_packet go first, each taken under the lock and coded outside it.
    while (auto batch = take_batch()) {
      const auto dest = batch->destination;
      const auto id = batch->group_id;
      auto r = co_await encode_and_send_parity(std::move(*batch), sender);
      if (!r) {
        SPDLOG_LOGGER_WARN(logger(), "encode_and_send_parity error for {} group {}: {}", dest, id,
                           r.error());
      }
    }
    // Expired groups are closed on every round, so a destination with
    // steady traffic cannot hold back the deadline of another.
    for (auto& batch : take_expired(base::SteadyClock::now())) {
      const auto dest = batch.destination;
      const auto id = batch.group_id;
      auto r = co_await encode_and_send_parity(std::move(batch), sender);
      if (!r) {
        SPDLOG_LOGGER_WARN(logger(), "encode_and_send_parity timeout error for {} group {}: {}",
                           dest, id, r.error());
      }
    }
    // With no open group there is no deadline, so only a new packet can wake the worker.
    if (auto deadline = earliest_deadline()) {
      co_await wakeup_.wait_until(ticket, *deadline);
    } else {
      co_await wakeup_.wait(ticket);
    }
  }
}

boost::asio::awaitable<base::Result<void>> FecEncoder::encode_and_send_parity(
    FecBatch batch, ParitySender& sender) {
  if (batch.packets.empty()) co_return base::Result<void>{};
  // Without a place in the virtual network nothing can be sent yet, so the whole group's parity is
  // given up.
  if (!sender.virtual_net()) co_return base::fail(base::ErrorKind::Other, "Not src ip");
  auto packets = build_parity_packets(batch, tag_reserve_);
  if (!packets) co_return base::fail(std::move(packets.error()));
  for (auto& p : *packets) {
    // Parity indices follow the data packets: with 10 data shards, positions 0 and 1 give indices
    // 10 and 11.
    const uint32_t index = uint32_t(batch.packets.size() + size_t(&p - packets->data()));
    base::Result<void> sent;
    try {
      sent = co_await sender.seal_fec_and_send(std::move(p));
    } catch (const boost::system::system_error& e) {
      // Cancellation is rethrown so that stopping the worker ends it instead of being logged as a
      // failed send.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      sent = base::fail(base::ErrorKind::Other, e.what());
    } catch (const std::exception& e) {
      sent = base::fail(base::ErrorKind::Other, e.what());
    }
    if (!sent) {
      SPDLOG_LOGGER_WARN(logger(), "failed to send parity packet {}: {}, dest={}, group_id={}",
                         index, sent.error(), batch.destination, batch.group_id);
    }
  }
  // Success even when sends failed, since each failure was already logged.
  co_return base::Result<void>{};
}

}  // namespace qel_core::fec
