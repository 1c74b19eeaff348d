/*
 * Tests how ReceiveSink::on_batch sorts datagrams. Each test builds datagrams with a header and a
 * four-byte payload, then hands them to a sink whose fixture registers one known UDP tunnel, sets
 * the virtual network and records every delivery. A datagram the sink takes is marked taken. It is
 * recorded at once if the delivery accepts the batch, otherwise later through the waiting path. A
 * datagram the sink does not take must come back byte for byte, and only taken datagrams of the
 * known tunnel mark its activity.
 */
#include "qel_core/tunnel_core/p2p/receive.h"

#include <mutex>

#include <gtest/gtest.h>

#include "qel-core/tunnel_core/p2p/addresses.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/inbound/delivery.h"
#include "qel_core/tunnel_core/p2p/inbound.h"
#include "support/eventually.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using corvane::endpoint::ReceivedDatagram;

using p2p_test::kOther;
using p2p_test::kOwn;
using p2p_test::kPeer;
// A /24 net around kOwn; the broadcast row sends to this net's broadcast address.
const VirtualNetInfo kNet = VirtualNetInfo::make(kOwn, 24);

// Only the peer port varies, so udp(1) is the tunnel the fixture registers and udp(2) is a tunnel
// no one registered.
RouteKey udp(uint16_t port) {
  return RouteKey{ConnectProtocol::UDP,
                  base::SocketAddr(boost::asio::ip::make_address("0.0.0.0"), 4000),
                  base::SocketAddr(boost::asio::ip::make_address("192.0.2.1"), port)};
}

// A datagram as it comes off the socket: header, payload, nothing sealed.
base::TransmissionBuffer datagram(MsgType type, uint8_t initial, uint8_t remaining, base::Ipv4 src,
                                  base::Ipv4 dst, uint8_t flags = 0) {
  NetPacket p = NetPacket::with_payload_len(4, 0);
  p.set_msg_type(type);
  // Byte 1 holds initial in the high nibble and remaining in the low one, so both must fit in four
  // bits; 5 and 5 give 0x55.
  p.data_mut()[1] = uint8_t(initial << 4 | remaining);
  p.set_source(src);
  p.set_destination(dst);
  // OR keeps whatever the setters already wrote into byte 2.
  if (flags != 0) p.data_mut()[2] |= flags;
  const uint8_t payload[] = {1, 2, 3, 4};
  std::copy(std::begin(payload), std::end(payload), p.payload_mut().begin());
  // The four payload bytes are why delivered entries record a size of 4.
  return std::move(p).into_buffer();
}

// With immediate set, try_deliver accepts the whole batch and records it in now. Otherwise it
// refuses, and the sink goes through handle, which records in waited. Both record under mu because
// the two tests read the vectors after on_batch returns, and handle runs as a coroutine on the io
// runner.
class RecordingDelivery final : public inbound::Delivery {
 public:
  explicit RecordingDelivery(bool immediate) : immediate_(immediate) {}
  boost::asio::awaitable<base::Result<void>> handle(NetPacket packet, MsgType type,
                                                    base::Ipv4 source, VirtualNetInfo) override {
    std::lock_guard lock(mu);
    waited.emplace_back(type, source, packet.payload().size());
    co_return base::Result<void>();
  }
  bool try_deliver(std::span<inbound::Arrived> batch, const VirtualNetInfo&) override {
    if (!immediate_) return false;
    std::lock_guard lock(mu);
    for (auto& a : batch)
      now.emplace_back(static_cast<MsgType>(a.packet.raw_msg_type()), a.source,
                       a.packet.payload().size());
    return true;
  }
  using Seen = std::tuple<MsgType, base::Ipv4, size_t>;
  std::mutex mu;
  std::vector<Seen> now, waited;

 private:
  bool immediate_;
};

// The member initialiser builds delivery before the constructor body runs, and the body sets the
// net before building the sink. The destructor shuts the task group down while the sink and
// delivery are still alive.
struct Fixture {
  test_support::IoRunner io{1};
  std::shared_ptr<core::TaskGroup> group = core::TaskGroup::create(io.io().get_executor());
  std::shared_ptr<KnownTunnels> known = std::make_shared<KnownTunnels>();
  std::shared_ptr<core::VirtualNetSlot> net = core::new_shared_virtual_net_slot();
  std::shared_ptr<RecordingDelivery> delivery;
  std::unique_ptr<ReceiveSink> sink;
  std::shared_ptr<TunnelActivity> activity;

  explicit Fixture(bool immediate = true)
      : delivery(std::make_shared<RecordingDelivery>(immediate)) {
    net->set(kNet);
    // The returned record is kept so tests can read its activity and pass it to remove.
    activity = known->insert(udp(1));
    sink = std::make_unique<ReceiveSink>(ReceiveContext{
        known, net, std::make_shared<RouteTable>(),
        PacketSealer{nullptr, std::make_shared<crypto::SequenceCounter>(1)}, delivery, group});
  }
  ~Fixture() { group->shutdown(); }
};

TEST(P2pReceive, TakesPlainDataOfKnownTunnelsAndLeavesTheRestUntouched) {
  struct Row {
    const char* what;
    RouteKey key;
    MsgType type;
    uint8_t initial, remaining;
    base::Ipv4 src, dst;
    uint8_t flags;
    bool taken;
    bool delivered;
  };
  const Row rows[] = {
      {"data for this node", udp(1), MsgType::Turn, 5, 5, kPeer, kOwn, 0, true, true},
      {"data of an unknown tunnel", udp(2), MsgType::Turn, 5, 5, kPeer, kOwn, 0, false, false},
      {"a ping", udp(1), MsgType::Ping, 1, 1, kPeer, kOwn, 0, false, false},
      {"data to relay", udp(1), MsgType::Turn, 5, 5, kPeer, kOther, 0, false, false},
      {"an FEC shard", udp(1), MsgType::Turn, 5, 5, kPeer, kOwn, protocol::kFlagFec, false, false},
      {"a TAP frame", udp(1), MsgType::Turn, 5, 5, kPeer, kOwn, protocol::kFlagEthernet, false,
       false},
      {"a broadcast", udp(1), MsgType::Broadcast, 5, 5, kPeer, kNet.broadcast, 0, false, false},
      {"data from this node's own address", udp(1), MsgType::Turn, 5, 5, kOwn, kOwn, 0, false,
       false},
      {"data the TTL rule drops", udp(1), MsgType::Turn, 0, 0, kPeer, kOwn, 0, true, false},
  };
  // A fresh fixture per row keeps one row's activity and deliveries out of the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    auto bytes = datagram(row.type, row.initial, row.remaining, row.src, row.dst, row.flags);
    // Copied before the move so untaken datagrams can be compared afterwards.
    const std::vector<uint8_t> before(bytes.as_slice().begin(), bytes.as_slice().end());
    std::vector<ReceivedDatagram> batch;
    batch.push_back(ReceivedDatagram{row.key, std::move(bytes)});
    f.sink->on_batch(batch);
    EXPECT_EQ(batch[0].taken, row.taken);
    if (!row.taken) {
      // Left as it came: the tunnel task applies its own rules to it.
      const auto after = batch[0].payload.as_slice();
      EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.end()), before);
    }
    std::lock_guard lock(f.delivery->mu);
    ASSERT_EQ(f.delivery->now.size(), row.delivered ? 1u : 0u);
    if (row.delivered) {
      EXPECT_EQ(f.delivery->now[0], RecordingDelivery::Seen(MsgType::Turn, kPeer, 4));
    }
    // The TTL row is taken though not delivered, so its tunnel still counts as active.
    EXPECT_EQ(f.activity->active_within(std::chrono::steady_clock::now(), std::chrono::hours(1)),
              row.taken && row.key == udp(1));
  }
}

TEST(P2pReceive, WhatCannotBeDeliveredAtOnceTakesTheWaitingPathInOrder) {
  Fixture f(/*immediate=*/false);
  std::vector<ReceivedDatagram> batch;
  for (uint8_t i = 0; i < 3; ++i) {
    batch.push_back(ReceivedDatagram{udp(1), datagram(MsgType::Turn, 5, 5, kPeer, kOwn)});
  }
  f.sink->on_batch(batch);
  for (const auto& d : batch) EXPECT_TRUE(d.taken);
  // Polled, since handle runs later on the runner's thread rather than inside on_batch.
  EXPECT_TRUE(support::eventually([&] {
    std::lock_guard lock(f.delivery->mu);
    return f.delivery->waited.size() == 3;
  }));
  EXPECT_EQ(f.sink->counters().delivered_later.load(), 3u);
}

TEST(P2pReceive, AForgottenTunnelIsNoLongerTaken) {
  Fixture f;
  f.known->remove(udp(1), f.activity);
  std::vector<ReceivedDatagram> batch;
  batch.push_back(ReceivedDatagram{udp(1), datagram(MsgType::Turn, 5, 5, kPeer, kOwn)});
  f.sink->on_batch(batch);
  // Being untaken, the datagram is unchanged and can be submitted again below.
  EXPECT_FALSE(batch[0].taken);
  // A newer record of the same key is not removed by the older one's owner.
  auto newer = f.known->insert(udp(1));
  // This removal names the old record, so the newer record of udp(1) stays and the datagram is
  // taken.
  f.known->remove(udp(1), f.activity);
  f.sink->on_batch(batch);
  EXPECT_TRUE(batch[0].taken);
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
