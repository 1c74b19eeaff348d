// Network to device without a hand-off: the peer side's receive sink on a
// real endpoint (its socket's receive thread) delivers plain data through the
// enhanced inbound record into a real TUN device in a namespace of the test's
// own, where a UDP socket behind the device reads what arrives. Each case
// runs with the device's offloads on and off.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-core/runtime.h"
#include "qel-core/tunnel_core/p2p/loopback_endpoint.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/task_group.h"
#include "qel_core/enhanced_tunnel/data_path.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/tun/device.h"
#include "qel_core/tun/device_direct.h"
#include "qel_core/tun/loops.h"
#include "qel_core/tunnel_core/p2p/receive.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/netns_util.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using namespace std::chrono_literals;
using protocol::MsgType;
using protocol::NetPacket;

const base::Ipv4 kOwn(10, 77, 0, 1);
const base::Ipv4 kPeer(10, 77, 0, 2);
constexpr uint16_t kPort = 7000;

uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet from the peer's virtual address to kOwn:kPort carrying
// `text` (no UDP checksum).
std::vector<uint8_t> ip_packet(const std::string& text) {
  std::vector<uint8_t> p(28 + text.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  kPeer.write_bytes(&p[12]);
  kOwn.write_bytes(&p[16]);
  const uint16_t c = ip_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 5000 >> 8;
  p[21] = 5000 & 0xFF;
  p[22] = kPort >> 8;
  p[23] = kPort & 0xFF;
  p[24] = uint8_t((8 + text.size()) >> 8);
  p[25] = uint8_t(8 + text.size());
  std::memcpy(&p[28], text.data(), text.size());
  return p;
}

// The overlay datagram of that packet as the peer sends it (nothing sealed).
std::vector<uint8_t> datagram(const std::string& text) {
  const auto ip = ip_packet(text);
  NetPacket p = NetPacket::with_payload_len(ip.size(), 0);
  p.set_msg_type(MsgType::Turn);
  p.data_mut()[1] = uint8_t(5 << 4 | 5);
  p.set_source(kPeer);
  p.set_destination(kOwn);
  std::copy(ip.begin(), ip.end(), p.payload_mut().begin());
  const auto bytes = p.data();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

base::TransmissionBuffer device_buffer(const std::string& text) {
  base::TransmissionBuffer b(2048, 16, 16);
  EXPECT_TRUE(b.append(ip_packet(text)));
  return b;
}

class P2pReceiveDirect : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    ::setenv("QEL_TUN_OFFLOAD", GetParam(), 1);
    auto ns = support::NetNs::create("qrxd");
    ASSERT_TRUE(ns) << ns.error().full();
    ns_.emplace(std::move(*ns));
    ASSERT_NO_FATAL_FAILURE(open_device());
    ASSERT_NO_FATAL_FAILURE(open_endpoint());

    net_->set(protocol::VirtualNetInfo::make(kOwn, 24));
    auto [tx, rx] = tun::make_device_channel();
    tx_.emplace(tx);
    inputs_.channel = std::make_shared<core::DeviceChannelHolder>();
    inputs_.channel->rx = std::move(rx);
    inputs_.direct = direct_;
    auto inbound =
        std::make_shared<enhanced_tunnel::EnhancedInbound>(enhanced_tunnel::EnhancedInbound{
            tun::TunSender::tun(std::make_shared<tun::OutputSubnets>(), std::move(tx), direct_),
            nullptr, std::nullopt, std::make_shared<core::TrafficStats>(),
            std::make_shared<core::RuntimeSettingsHandle>(core::RuntimeSettings{}),
            std::make_shared<nat::MappedFragmentCache>()});
    inbound_ = inbound;
    auto delivery = enhanced_tunnel::make_delivery(
        std::make_shared<enhanced_tunnel::EnhancedInboundSlot>(inbound), group_);
    sink_ = std::make_shared<ReceiveSink>(ReceiveContext{
        known_, net_, std::make_shared<RouteTable>(),
        PacketSealer{nullptr, std::make_shared<crypto::SequenceCounter>(1)}, delivery, group_});
    svc_->pool->set_datagram_sink(sink_);
  }

  void TearDown() override {
    if (svc_) {
      svc_->pool->set_datagram_sink(nullptr);
      svc_->pool->close();
    }
    if (group_) group_->shutdown();
    stop_loops();
    if (peer_ >= 0) ::close(peer_);
    if (out_ >= 0) ::close(out_);
    ::unsetenv("QEL_TUN_OFFLOAD");
  }

  void open_device() {
    core::DeviceSettings s;
    s.name = "qtun0";
    s.mtu = 1400;
    base::Result<std::shared_ptr<tun::LinuxDevice>> d =
        base::fail(base::ErrorKind::Other, "not run");
    ns_->run_inside([&] { d = tun::create_device(io_.io().get_executor(), s); });
    ASSERT_TRUE(d) << d.error().full();
    device_ = *d;
    ASSERT_TRUE(device_->set_ip(kOwn, 24));
    ns_->run_inside([&] {
      out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      ::setsockopt(out_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      int big = 4 << 20;
      ::setsockopt(out_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPort);
      sa.sin_addr.s_addr = htonl(kOwn.value());
      EXPECT_EQ(::bind(out_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    });
    ASSERT_GE(out_, 0);
  }

  // The endpoint on the loopback and the peer's socket; the peer's first
  // datagram (not data) names the tunnel the acceptor would record.
  void open_endpoint() {
    auto svc = test::start_loopback_endpoint(rt_);
    ASSERT_TRUE(svc) << svc.error().full();
    svc_ = std::move(*svc);
    peer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    base::SocketAddr any(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    ASSERT_EQ(::bind(peer_, any.data(), static_cast<socklen_t>(any.size())), 0);
    const uint8_t hello[] = {0};
    send_bytes(hello);
    auto tunnel =
        rt_.run([&]() { return svc_->tunnel_incoming.receive_for(std::chrono::seconds(5)); });
    ASSERT_TRUE(tunnel) << tunnel.error().full();
    known_->insert(tunnel->route_key());
    tunnel_.emplace(std::move(*tunnel));
  }

  void send_bytes(std::span<const uint8_t> b) const {
    const auto& to = svc_->udp_v4_local_addr;
    ASSERT_EQ(::sendto(peer_, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
              ssize_t(b.size()));
  }
  void send_range(int from, int to) const {
    for (int i = from; i < to; ++i) send_bytes(datagram(std::to_string(i)));
  }
  // The next text behind the device ("<none>" after 5 s).
  std::string next() const {
    char buf[256];
    const ssize_t n = ::recv(out_, buf, sizeof(buf), 0);
    return n < 0 ? std::string("<none>") : std::string(buf, size_t(n));
  }
  // The texts from..to-1 arrive behind the device, in that order.
  void expect_range(int from, int to) const {
    for (int i = from; i < to; ++i) {
      const auto got = next();
      ASSERT_EQ(got, std::to_string(i));
    }
  }

  void start_loops() {
    loops_ = tun::start_device_loops(group_, device_, inputs_, context::DeviceMode::Tun, nullptr);
    ASSERT_TRUE(loops_.write.id);
    // The write loop offers the device once it runs.
    ASSERT_TRUE(support::eventually([&] { return direct_->attached(); }));
  }
  void stop_loops() {
    if (!loops_.write.id) return;
    io_.run([&]() { return tun::stop_device_loops(loops_); });
    loops_ = {};
  }

  test_support::IoRunner io_{2};
  corvane_test::Runtime rt_{2};
  std::optional<support::NetNs> ns_;
  std::shared_ptr<tun::LinuxDevice> device_;
  int out_ = -1;
  int peer_ = -1;
  std::unique_ptr<corvane::endpoint::EndpointService> svc_;
  std::optional<corvane::endpoint::Tunnel> tunnel_;
  std::shared_ptr<core::TaskGroup> group_ = core::TaskGroup::create(io_.io().get_executor());
  std::shared_ptr<KnownTunnels> known_ = std::make_shared<KnownTunnels>();
  std::shared_ptr<core::VirtualNetSlot> net_ = core::new_shared_virtual_net_slot();
  std::shared_ptr<tun::DeviceDirect> direct_ = std::make_shared<tun::DeviceDirect>();
  std::optional<tun::DeviceChannelSender> tx_;
  core::DeviceInputs inputs_;
  std::shared_ptr<enhanced_tunnel::EnhancedInbound> inbound_;
  std::shared_ptr<ReceiveSink> sink_;
  core::DeviceLoops loops_;
};

TEST_P(P2pReceiveDirect, TheReceiveThreadWritesItsBatchIntoTheDevice) {
  ASSERT_NO_FATAL_FAILURE(start_loops());
  send_range(0, 300);
  ASSERT_NO_FATAL_FAILURE(expect_range(0, 300));
  // Nothing went through the channel and its write loop (the count follows
  // the write that delivered the last packet).
  EXPECT_TRUE(support::eventually([&] { return direct_->direct_packets() == 300; }))
      << direct_->direct_packets();
  EXPECT_EQ(sink_->counters().taken.load(), 300u);
  EXPECT_TRUE(direct_->idle());
}

TEST_P(P2pReceiveDirect, PacketsQueuedForTheWriteLoopAreNotOvertaken) {
  // The device is there but its write loop is not running yet: what the
  // channel holds waits, and the receive thread queues behind it.
  direct_->attach(device_->shared_tun());
  for (const char* text : {"a", "b"}) {
    tun::Prepared p{tun::Prepared::To::Device, device_buffer(text)};
    auto now = inbound_->sink.finish_without_wait(p);
    ASSERT_TRUE(now && *now);
  }
  send_range(0, 100);
  EXPECT_TRUE(support::eventually([&] { return direct_->queued_now() == 102; }))
      << direct_->queued_now();
  EXPECT_EQ(direct_->direct_packets(), 0u);

  ASSERT_NO_FATAL_FAILURE(start_loops());
  EXPECT_EQ(next(), "a");
  EXPECT_EQ(next(), "b");
  ASSERT_NO_FATAL_FAILURE(expect_range(0, 100));
  // Once the write loop has written what was queued, the receive thread
  // writes directly again.
  EXPECT_TRUE(support::eventually([&] { return direct_->idle(); })) << direct_->queued_now();
  send_range(100, 200);
  ASSERT_NO_FATAL_FAILURE(expect_range(100, 200));
  EXPECT_TRUE(support::eventually([&] { return direct_->direct_packets() == 100; }))
      << direct_->direct_packets();
}

TEST_P(P2pReceiveDirect, AStoppedOrClosedDeviceIsNeverWrittenByTheReceiveThread) {
  ASSERT_NO_FATAL_FAILURE(start_loops());
  // The peer sends all along while the loops stop, start again and the
  // device closes.
  std::atomic<bool> sending{true};
  std::thread peer([&] {
    const auto d = datagram("x");
    while (sending.load()) {
      send_bytes(d);
      std::this_thread::sleep_for(100us);
    }
  });
  auto taken_more = [&](uint64_t n) {
    const uint64_t from = sink_->counters().taken.load();
    return support::eventually([&] { return sink_->counters().taken.load() >= from + n; });
  };
  EXPECT_EQ(next(), "x");
  stop_loops();
  EXPECT_TRUE(taken_more(50));
  ASSERT_NO_FATAL_FAILURE(start_loops());
  EXPECT_EQ(next(), "x");
  EXPECT_TRUE(taken_more(50));

  // Closed: its descriptor's number now names a pipe, which must stay empty.
  const int old_fd = device_->tun().queue_fd(0);
  ASSERT_GE(old_fd, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  stop_loops();
  device_->tun().close();
  ASSERT_EQ(::dup2(pipe_fds[1], old_fd), old_fd);
  EXPECT_TRUE(taken_more(200));
  sending.store(false);
  peer.join();
  char c;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(old_fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Offload, P2pReceiveDirect, ::testing::Values("0", "1"),
                         [](const auto& info) {
                           return std::string(info.param[0] == '1' ? "on" : "off");
                         });

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
