#include "qel_core/fec/fec_encoder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "qel_core/fec/fec_packet.h"
#include "qel_core/fec/reed_solomon.h"

namespace qel_core::fec {

using protocol::NetPacket;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::fec::fec_encoder");
  return log;
}

// A restarted sender must not be taken for the old one, so each destination's
// group ids start at a random value.
uint64_t random_group_id() {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    id = uint64_t(base::SteadyClock::now().time_since_epoch().count());
  }
  return id;
}

}  // namespace

FecEncoder::FecEncoder(size_t tag_reserve, FecEncoderTimings timings)
    : tag_reserve_(tag_reserve), timings_(timings) {}

base::Result<NetPacket> FecEncoder::push_packet(const NetPacket& packet) {
  return push_packet(packet, base::SteadyClock::now());
}

base::Result<NetPacket> FecEncoder::push_packet(const NetPacket& packet,
                                                base::SteadyClock::time_point now) {
  const auto data = packet.data();
  if (data.size() > kMaxPacketLen) {
    return base::failf(base::ErrorKind::InvalidInput, "Packet too big: {}", data.size());
  }
  const base::Ipv4 source = packet.source();
  const base::Ipv4 destination = packet.destination();

  std::vector<uint8_t> shard(data.size() + 2);
  shard[0] = uint8_t(data.size() >> 8);
  shard[1] = uint8_t(data.size());
  std::memcpy(shard.data() + 2, data.data(), data.size());

  uint64_t group_id;
  uint32_t index;
  {
    std::lock_guard lock(mutex_);
    auto [it, created] = groups_.try_emplace(destination.value());
    Group& g = it->second;
    if (created) g.group_id = random_group_id();
    if (g.packets.empty()) {
      g.deadline = now + timings_.group_deadline;
      g.source = source;
      g.packets.reserve(kGroupSize);
    }
    index = uint32_t(g.packets.size());
    group_id = g.group_id;
    g.packets.push_back(std::move(shard));
    if (g.packets.size() >= kGroupSize) offer(close(g, destination));
  }
  wakeup_.notify_one();

  const uint8_t initial = packet.initial_ttl();
  return make_fec_packet(FecPacketHeader{.source = source,
                                         .destination = destination,
                                         .ttl = initial,
                                         .group_id = group_id,
                                         .packet_index = index,
                                         .parity = std::nullopt},
                         data, tag_reserve_);
}

FecBatch FecEncoder::close(Group& g, base::Ipv4 destination) {
  FecBatch batch{.group_id = g.group_id,
                 .source = g.source,
                 .destination = destination,
                 .packets = std::move(g.packets)};
  g.packets.clear();
  g.group_id += 1;
  return batch;
}

void FecEncoder::offer(FecBatch batch) {
  if (batches_.size() >= kQueueCapacity) {
    SPDLOG_LOGGER_WARN(logger(),
                       "failed to send batch to worker (channel full), dest={}, group_id={}",
                       batch.destination, batch.group_id);
    return;
  }
  batches_.push_back(std::move(batch));
}

std::optional<FecBatch> FecEncoder::take_batch() {
  std::lock_guard lock(mutex_);
  if (batches_.empty()) return std::nullopt;
  FecBatch b = std::move(batches_.front());
  batches_.pop_front();
  return b;
}

std::optional<base::SteadyClock::time_point> FecEncoder::earliest_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<base::SteadyClock::time_point> earliest;
  for (const auto& [dest, g] : groups_) {
    if (!g.packets.empty() && (!earliest || g.deadline < *earliest)) earliest = g.deadline;
  }
  return earliest;
}

std::vector<FecBatch> FecEncoder::take_expired(base::SteadyClock::time_point now) {
  std::vector<FecBatch> out;
  std::lock_guard lock(mutex_);
  for (auto& [dest, g] : groups_) {
    if (!g.packets.empty() && g.deadline <= now) out.push_back(close(g, base::Ipv4(dest)));
  }
  return out;
}

boost::asio::awaitable<void> FecEncoder::worker_task(ParitySender& sender) {
  for (;;) {
    // Ticket first: a packet added while this round runs wakes the wait below.
    const auto ticket = wakeup_.ticket();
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
  if (!sender.virtual_net()) co_return base::fail(base::ErrorKind::Other, "Not src ip");
  auto packets = build_parity_packets(batch, tag_reserve_);
  if (!packets) co_return base::fail(std::move(packets.error()));
  for (auto& p : *packets) {
    const uint32_t index = uint32_t(batch.packets.size() + size_t(&p - packets->data()));
    base::Result<void> sent;
    try {
      sent = co_await sender.seal_fec_and_send(std::move(p));
    } catch (const boost::system::system_error& e) {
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
  co_return base::Result<void>{};
}

size_t parity_count(size_t n) {
  // Single precision, as every node computes it.
  const float m = std::ceil(0.2f * float(n));
  return std::max<size_t>(1, size_t(m));
}

base::Result<std::vector<NetPacket>> build_parity_packets(FecBatch& batch, size_t tag_reserve) {
  std::vector<NetPacket> out;
  const size_t n = batch.packets.size();
  if (n == 0) return out;
  if (n > FecEncoder::kGroupSize) {
    return base::failf(base::ErrorKind::InvalidInput, "too many packets in one group: {}", n);
  }
  const size_t m = parity_count(n);
  size_t len = 0;
  for (const auto& s : batch.packets) len = std::max(len, s.size());
  if (len == 0) {
    SPDLOG_LOGGER_WARN(logger(), "max_len is 0, dest={}, group_id={}", batch.destination,
                       batch.group_id);
    return out;
  }
  // The ten codes a group can need, built once.
  static const auto codes = [] {
    std::array<base::Result<std::shared_ptr<const ReedSolomon>>, FecEncoder::kGroupSize + 1> c;
    for (size_t k = 1; k <= FecEncoder::kGroupSize; ++k)
      c[k] = ReedSolomon::get(k, parity_count(k));
    return c;
  }();
  const auto& code = codes[n];
  if (!code) return base::fail(code.error());

  std::array<const uint8_t*, FecEncoder::kGroupSize> data{};
  for (size_t i = 0; i < n; ++i) {
    batch.packets[i].resize(len, 0);
    data[i] = batch.packets[i].data();
  }
  // Parity is coded straight into the payload field of its packet.
  std::array<uint8_t*, FecEncoder::kGroupSize> parity{};
  out.reserve(m);
  for (size_t j = 0; j < m; ++j) {
    auto slot = make_fec_packet(FecPacketHeader{.source = batch.source,
                                                .destination = batch.destination,
                                                .ttl = 15,
                                                .group_id = batch.group_id,
                                                .packet_index = uint32_t(n + j),
                                                .parity = ParityInfo{uint32_t(n), uint32_t(m)}},
                                len, tag_reserve);
    parity[j] = slot.payload.data();
    out.push_back(std::move(slot.packet));
  }
  if (auto r = (*code)->encode(std::span(data.data(), n), std::span(parity.data(), m), len); !r) {
    return base::fail(std::move(r.error()));
  }
  return out;
}

}  // namespace qel_core::fec
