// Three instances started the way the program starts them (the wired
// plug-ins, a network password, tun mode without a device) in a namespace of
// their own, over one test server on its loopback (TLS). The test stands in
// for the device: it reads each device channel and stores the route list as
// the device start would.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/core/core_env.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/context/server_address.h"
#include "qel_core/core/device_start.h"
#include "qel_core/core_wiring.h"
#include "qel_core/tun/loops.h"
#include "qel_core/tunnel_core/data_path.h"
#include "qel_core/tunnel_core/outbound/device_send.h"
#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/outbound/server_path.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/test_server/test_server.h"

namespace qel_core::tunnel_core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using base::Ipv4;
using core::CoreHandle;
using core::DevicePacket;
using namespace std::chrono_literals;

// Every interval the test waits on.
struct Timings {
  std::chrono::milliseconds arrive{5000};   // a packet that must come
  std::chrono::milliseconds quiet{300};     // how long "nothing more" is watched
  std::chrono::milliseconds settle{10000};  // tables and registrations
};

awaitable<std::optional<std::vector<uint8_t>>> receive_bytes(base::async::Receiver<DevicePacket> rx,
                                                             std::chrono::milliseconds limit) {
  auto item = co_await rx.receive_for(limit);
  if (!item) co_return std::nullopt;
  co_return testing::bytes_of(*item);
}

awaitable<core_env::Started> start_node(asio::any_io_executor ex, context::CoreConfig config) {
  auto services = qel_core::wired_core_services();
  services.device = nullptr;  // no device: the test reads the channel
  auto op = core_env::start(ex, std::move(config), std::move(services));
  co_return co_await std::move(op);
}

awaitable<base::Result<protocol::VirtualNetInfo>> registered(CoreHandle& core) {
  auto op = core::wait_registered(core);
  co_return co_await std::move(op);
}

awaitable<void> shut_down(std::unique_ptr<CoreHandle> core) {
  auto op = CoreHandle::shutdown(std::move(core));
  co_await std::move(op);
}

awaitable<base::Result<void>> from_device(std::shared_ptr<tun::OutboundHandler> handler,
                                          std::vector<uint8_t> ip) {
  auto op = handler->process(testing::device_buffer(ip));
  co_return co_await std::move(op);
}

std::vector<uint8_t> udp_packet(Ipv4 src, Ipv4 dst, size_t body, uint8_t seed) {
  std::vector<uint8_t> seg(8 + body);
  for (size_t i = 0; i < seg.size(); ++i) seg[i] = uint8_t(seed + i * 13);
  seg[4] = uint8_t(seg.size() >> 8);
  seg[5] = uint8_t(seg.size());
  auto p = testing::make_ipv4({src, dst, 17, uint16_t(seed)}, seg);
  testing::seal_transport(p, 6, true);
  return p;
}

using support::eventually;

// One started instance and the device side the test plays.
struct Node {
  core_env::Started started;
  std::optional<base::async::Receiver<DevicePacket>> device;
  protocol::VirtualNetInfo net;

  CoreHandle& core() { return **started.handle; }
  const outbound::OutboundContext& send_ctx() { return core().data->send; }
  std::shared_ptr<const core::RuntimeSettings> settings() { return core().settings->load(); }
  void edit(auto fn) {
    core::RuntimeSettings s = *core().settings->load();
    fn(s);
    core().settings->store(std::move(s));
  }
};

class ForwardingThreeNodes : public ::testing::Test {
 protected:
  static constexpr const char* kNetwork = "net";
  const Ipv4 ike_{10, 26, 0, 200};
  const Ipv4 wg_{10, 26, 0, 201};
  const base::Ipv4Net lan_{Ipv4(192, 168, 50, 0), 24};

  void SetUp() override {
    QEL_REQUIRE_NETNS();
    auto ns = support::NetNs::create("qel-fwd");
    ASSERT_TRUE(ns) << ns.error().full();
    ns_.emplace(std::move(*ns));
    // Threads made inside stay in the namespace: the server listens on its
    // loopback and every socket the instances open is made there.
    ASSERT_TRUE(ns_->run_inside([&] {
      server_.emplace();
      io_ = std::make_unique<test_support::IoRunner>(4);
    }));
    server_->add_virtual_client(kNetwork, ike_, 1);
    server_->add_virtual_client(kNetwork, wg_, 2);

    auto addr = context::parse_server_address(server_->tls_tcp_url());
    ASSERT_TRUE(addr);
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      auto config = core_env::small_config(context::DeviceMode::Tun);
      config.server = {*addr};
      config.cert_mode = context::CertMode::finger(server_->cert().fingerprint);
      config.cert_mode_configured = true;
      config.network_code = kNetwork;
      config.password = "three nodes";
      config.device_id = std::string("dev-") + names[i];
      config.device_name = std::string("node-") + names[i];
      config.allow_ikev2 = true;
      config.allow_wireguard = true;
      // B serves a network behind it and shows it to the others as 10.99.0.0/24,
      // through the system's forwarding: its packets reach B's device, where
      // the test reads them, instead of the built-in NAT.
      if (i == 1) {
        config.output = {lan_};
        config.no_nat = true;
        config.subnet_mapping = {
            *context::SubnetMapping::parse("10.99.0.0/24," + lan_.to_string())};
      }
      auto ex = io_->io().get_executor();
      nodes_[i].started = io_->run([&] { return start_node(ex, config); });
      ASSERT_TRUE(nodes_[i].started.handle) << nodes_[i].started.handle.error().full();
    }
    for (auto& n : nodes_) {
      auto net = io_->run([&] { return registered(n.core()); });
      ASSERT_TRUE(net) << net.error().full();
      n.net = *net;
      // What the device start does besides the device itself.
      n.core().ctx.route_list->store(n.core().ctx.route_state->combined());
      n.device = n.core().take_device_rx();
      ASSERT_TRUE(n.device);
    }
    // Every node knows the others are online before anything is sent.
    for (auto& n : nodes_) ASSERT_TRUE(server_->push_client_table(n.net.ip));
    for (auto& n : nodes_) {
      ASSERT_TRUE(eventually(
          [&] {
            for (auto& other : nodes_) {
              if (&other != &n && !n.send_ctx().sender->servers->server_can_reach(other.net.ip)) {
                return false;
              }
            }
            return true;
          },
          t_.settle));
    }
  }

  void TearDown() override {
    for (auto& n : nodes_) {
      if (n.started.handle && *n.started.handle) {
        io_->run([&] { return shut_down(std::move(*n.started.handle)); });
      }
      n = Node{};
    }
    io_.reset();
    server_.reset();
  }

  Node& a() { return nodes_[0]; }
  Node& b() { return nodes_[1]; }
  Node& c() { return nodes_[2]; }

  std::optional<std::vector<uint8_t>> next(Node& n) {
    return io_->run([&] { return receive_bytes(*n.device, t_.arrive); });
  }
  bool quiet(Node& n) {
    return !io_->run([&] { return receive_bytes(*n.device, t_.quiet); });
  }
  base::Result<void> send(Node& n, const std::vector<uint8_t>& ip) {
    return io_->run([&] {
      return outbound::send_device_packet(n.send_ctx(), testing::device_buffer(ip), n.net);
    });
  }

  Timings t_;
  std::optional<support::NetNs> ns_;
  std::optional<qel_test::TestServer> server_;
  std::unique_ptr<test_support::IoRunner> io_;
  std::array<Node, 3> nodes_;
};

TEST_F(ForwardingThreeNodes, UnicastArrivesByteExactAlsoCompressedWithFec) {
  auto plain = udp_packet(a().net.ip, b().net.ip, 600, 1);
  ASSERT_TRUE(send(a(), plain));
  EXPECT_EQ(next(b()), plain);

  a().edit([](auto& s) { s.compress = true; });
  std::vector<uint8_t> zeros(900, 0);
  auto compressible = testing::make_ipv4({a().net.ip, b().net.ip, 17, 2}, zeros);
  ASSERT_TRUE(send(a(), compressible));
  EXPECT_EQ(next(b()), compressible);
  auto from_a = [&](uint8_t flag) {
    return [&, flag](const qel_test::RecordedFrame& f) {
      return f.src == a().net.ip && f.dst == b().net.ip && (f.flags & flag) != 0;
    };
  };
  // It crossed the server compressed.
  auto squeezed = server_->wait_frame(from_a(protocol::kFlagCompressed), t_.arrive);
  ASSERT_TRUE(squeezed);
  EXPECT_LT(squeezed->bytes.size(), compressible.size());

  // The instance's own encoder and worker; parity packets must not show.
  a().edit([&](auto& s) { s.fec = a().core().fec; });
  for (uint8_t i = 0; i < 5; ++i) {
    auto p = udp_packet(a().net.ip, b().net.ip, 300 + i * 7, uint8_t(10 + i));
    ASSERT_TRUE(send(a(), p));
    EXPECT_EQ(next(b()), p) << int(i);
  }
  auto big = std::vector<uint8_t>(1200, 7);
  auto both = testing::make_ipv4({a().net.ip, b().net.ip, 17, 3}, big);
  ASSERT_TRUE(send(a(), both));
  EXPECT_EQ(next(b()), both);
  // Each of the six crossed the server inside an FEC packet.
  EXPECT_GE(server_->count_frames(from_a(protocol::kFlagFec)), 6u);
  EXPECT_TRUE(quiet(b()));
  EXPECT_TRUE(quiet(c()));
  EXPECT_TRUE(quiet(a()));
}

// A device worker's batch: unicast packets keep their order per node, the
// broadcast among them takes its own road and still arrives once.
TEST_F(ForwardingThreeNodes, ABatchFromTheDeviceReachesEveryNodeInReadOrder) {
  auto stage = a().core().device_outbound->make_batch(io_->io().get_executor());
  ASSERT_TRUE(stage);
  // The broadcast's road is the stage's own task, which the device loops run
  // beside the workers; here the test runs it.
  auto road = stage->task();
  ASSERT_TRUE(road);
  auto strand = boost::asio::make_strand(io_->io());
  boost::asio::cancellation_signal stop_road;
  std::atomic<bool> road_ended{false};
  boost::asio::co_spawn(strand, std::move(*road),
                        boost::asio::bind_cancellation_slot(
                            stop_road.slot(), [&](std::exception_ptr) { road_ended = true; }));
  struct StopRoad {
    decltype(strand)& on;
    boost::asio::cancellation_signal& signal;
    std::atomic<bool>& ended;
    ~StopRoad() {
      boost::asio::post(on, [this] { signal.emit(boost::asio::cancellation_type::terminal); });
      support::eventually([this] { return ended.load(); });
    }
  } stop_guard{strand, stop_road, road_ended};
  const auto u1 = udp_packet(a().net.ip, b().net.ip, 200, 1);
  const auto bc = udp_packet(a().net.ip, a().net.broadcast, 100, 2);
  const auto u2 = udp_packet(a().net.ip, b().net.ip, 200, 3);
  const auto u3 = udp_packet(a().net.ip, c().net.ip, 300, 4);
  const auto u4 = udp_packet(a().net.ip, b().net.ip, 120, 5);
  std::vector<base::TransmissionBuffer> batch;
  for (const auto* p : {&u1, &bc, &u2, &u3, &u4}) batch.push_back(testing::device_buffer(*p));
  stage->process(batch);

  auto arrived = [&](Node& n, size_t count) {
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < count; ++i) {
      auto p = next(n);
      if (!p) break;
      got.push_back(std::move(*p));
    }
    return got;
  };
  auto at_b = arrived(b(), 4);
  auto bc_at_b = std::find(at_b.begin(), at_b.end(), bc);
  ASSERT_NE(bc_at_b, at_b.end());
  at_b.erase(bc_at_b);
  EXPECT_EQ(at_b, (std::vector<std::vector<uint8_t>>{u1, u2, u4}));
  auto at_c = arrived(c(), 2);
  std::sort(at_c.begin(), at_c.end());
  auto want_c = std::vector<std::vector<uint8_t>>{u3, bc};
  std::sort(want_c.begin(), want_c.end());
  EXPECT_EQ(at_c, want_c);
  EXPECT_TRUE(quiet(b()));
  EXPECT_TRUE(quiet(c()));
  EXPECT_TRUE(quiet(a()));
}

TEST_F(ForwardingThreeNodes, BroadcastFromTheDeviceReachesEachOtherNodeOnce) {
  for (Ipv4 to : {a().net.broadcast, Ipv4(255, 255, 255, 255)}) {
    SCOPED_TRACE(to.to_string());
    auto bc = udp_packet(a().net.ip, to, 100, 3);
    auto r = io_->run([&] { return from_device(a().core().device_outbound, bc); });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(next(b()), bc);
    EXPECT_EQ(next(c()), bc);
    EXPECT_TRUE(quiet(b()));
    EXPECT_TRUE(quiet(c()));
    EXPECT_TRUE(quiet(a()));
  }
}

TEST_F(ForwardingThreeNodes, MappedNetworkTranslatedAlsoAsFragmentsInDisorder) {
  // A routes B's shown network to B (its input routes).
  auto routes = *a().core().ctx.route_list->load();
  routes.push_back(context::InputRoute{b().net.ip, *base::Ipv4Net::parse("10.99.0.0/24")});
  a().core().ctx.route_list->store(routes);
  const Ipv4 mapped(10, 99, 0, 7), actual(192, 168, 50, 7);

  auto whole = udp_packet(a().net.ip, mapped, 200, 4);
  ASSERT_TRUE(send(a(), whole));
  auto got = next(b());
  ASSERT_TRUE(got);
  EXPECT_EQ(Ipv4::from_bytes(&(*got)[16]), actual);
  EXPECT_TRUE(testing::header_sum_ok(*got));
  EXPECT_TRUE(testing::transport_sum_ok(*got, got->size() - 20));
  // Only the destination changed.
  auto expect = whole;
  std::copy(got->begin() + 16, got->begin() + 20, expect.begin() + 16);
  std::copy(got->begin() + 10, got->begin() + 12, expect.begin() + 10);
  std::copy(got->begin() + 26, got->begin() + 28, expect.begin() + 26);
  EXPECT_EQ(*got, expect);

  // The same kind of datagram in three fragments, sent last, first, middle.
  auto udp = udp_packet(a().net.ip, mapped, 40, 5);
  std::vector<std::vector<uint8_t>> frags;
  for (int i = 0; i < 3; ++i) {
    auto part = std::span<const uint8_t>(udp).subspan(20 + 16 * i, 16);
    frags.push_back(testing::make_ipv4({a().net.ip, mapped, 17, 77, i < 2, uint16_t(2 * i)}, part));
  }
  for (int i : {2, 0, 1}) ASSERT_TRUE(send(a(), frags[i]));
  std::vector<uint8_t> rebuilt(20 + 48);
  for (size_t i = 0; i < 3; ++i) {
    auto f = next(b());
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->size(), 36u) << i;
    EXPECT_EQ(size_t((*f)[7]) * 8, 16 * i);
    EXPECT_EQ(Ipv4::from_bytes(&(*f)[16]), actual);
    EXPECT_TRUE(testing::header_sum_ok(*f));
    if (i == 0) std::copy(f->begin(), f->begin() + 20, rebuilt.begin());
    std::copy(f->begin() + 20, f->end(), rebuilt.begin() + 20 + 16 * i);
  }
  EXPECT_TRUE(testing::transport_sum_ok(rebuilt, 48));
  EXPECT_TRUE(quiet(b()));
}

TEST_F(ForwardingThreeNodes, EchoToTheServersIkev2AndWireGuardClientsComesBack) {
  ASSERT_TRUE(server_->push_client_table(a().net.ip));
  ASSERT_TRUE(eventually(
      [&] {
        auto clients = a().send_ctx().sender->servers->client_types();
        auto settings = a().settings();
        return outbound::relay_msg_type_for(clients, *settings, ike_) == protocol::MsgType(25) &&
               outbound::relay_msg_type_for(clients, *settings, wg_) == protocol::MsgType(26);
      },
      t_.settle));
  for (Ipv4 client : {ike_, wg_}) {
    SCOPED_TRACE(client.to_string());
    std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    auto echo = testing::make_ipv4({a().net.ip, client, 1, 9}, icmp);
    testing::seal_transport(echo, 2, false);
    ASSERT_TRUE(send(a(), echo));
    auto reply = next(a());
    ASSERT_TRUE(reply);
    EXPECT_EQ(Ipv4::from_bytes(&(*reply)[12]), client);
    EXPECT_EQ(Ipv4::from_bytes(&(*reply)[16]), a().net.ip);
    EXPECT_EQ((*reply)[20], 0);  // echo reply
    EXPECT_TRUE(testing::icmp_sum_ok(*reply));
  }
  // Each went to the server as the relay type of its client.
  for (auto [client, type] : {std::pair{ike_, 25}, std::pair{wg_, 26}}) {
    EXPECT_EQ(server_->count_frames([&](const qel_test::RecordedFrame& f) {
      return f.type == type && f.dst == client && f.src == a().net.ip;
    }),
              1u)
        << client.to_string();
  }
  EXPECT_TRUE(quiet(b()));
  EXPECT_TRUE(quiet(c()));
}

TEST_F(ForwardingThreeNodes, ResentWithTtl1FIsNotDelivered) {
  // A sealed Turn from A to B as A's sender seals it; the server sends it to
  // B with the TTL byte 0x1F (the seal does not cover that byte).
  auto ip = udp_packet(a().net.ip, b().net.ip, 50, 6);
  auto p = protocol::NetPacket::with_payload_len(ip.size(), crypto::kTagLen);
  std::copy(ip.begin(), ip.end(), p.payload_mut().begin());
  p.set_msg_type(protocol::MsgType::Turn);
  p.set_ttl(15);
  p.set_source(a().net.ip);
  p.set_destination(b().net.ip);
  auto sealed =
      outbound::encode_packet(*a().core().data->sender, core::RuntimeSettings{}, std::move(p));
  ASSERT_TRUE(sealed);
  auto bytes = std::vector<uint8_t>(sealed->data().begin(), sealed->data().end());
  bytes[1] = 0x1F;
  ASSERT_TRUE(server_->send_frame(b().net.ip, bytes));
  bytes[1] = 0xFF;  // the same packet with its TTL as sent arrives
  ASSERT_TRUE(server_->send_frame(b().net.ip, bytes));
  EXPECT_EQ(next(b()), ip);
  EXPECT_TRUE(quiet(b()));
}

}  // namespace
}  // namespace qel_core::tunnel_core
