// The TUN/TAP device and the rtnetlink calls against a real kernel, each test
// in a network namespace of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/netlink/rtnetlink.h"
#include "platform/tun/tun_device.h"
#include "support/netns_util.h"

namespace {

using platform::netlink::Ipv4Route;
using platform::tun::DeviceOptions;
using platform::tun::Layer;
using platform::tun::TunDevice;

// Both helpers dereference the parse result directly, so they take only literals the tests know to
// be valid.
base::Ipv4 ip(const char* s) { return *base::Ipv4::parse(s); }
base::Ipv4Net net(const char* s) { return *base::Ipv4Net::parse(s); }

// Unlike ones_sum this returns the complement, ready to store; the loop stops at the last full
// pair and an odd trailing byte is added as a high byte.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none).
std::vector<uint8_t> udp_packet(base::Ipv4 src, base::Ipv4 dst, uint16_t sport, uint16_t dport,
                                std::string_view payload) {
  // 28 bytes are the 20-byte IPv4 header and the 8-byte UDP header, so a payload of "hello" gives
  // a 33-byte packet.
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  src.write_bytes(&p[12]);
  dst.write_bytes(&p[16]);
  // The header checksum is taken while bytes 10 and 11 are still zero.
  uint16_t c = ip_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  // The UDP length covers the UDP header and payload but not the IP header, e.g. 13 for "hello".
  uint16_t ulen = uint16_t(8 + payload.size());
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    auto ns = support::NetNs::create("tundev");
    ASSERT_TRUE(ns) << ns.error().full();
    ns_.emplace(std::move(*ns));
  }

  // Opens a device inside the namespace.
  base::Result<std::shared_ptr<TunDevice>> open(DeviceOptions opts) {
    // The failure set up front is what the caller gets if the lambda never runs inside the
    // namespace.
    base::Result<std::shared_ptr<TunDevice>> r = base::fail(base::ErrorKind::Other, "not run");
    // The device is tied to ctx_'s executor, so its waits make progress only while a test runs
    // ctx_.
    ns_->run_inside([&] { r = TunDevice::open(ctx_.get_executor(), opts); });
    return r;
  }

  // A UDP socket inside the namespace bound to `addr`:`port` (blocking, 5 s
  // receive time-out).
  int udp_socket(base::Ipv4 addr, uint16_t port) {
    int fd = -1;
    ns_->run_inside([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(addr.value());
      // Port 0 lets the kernel choose one; on a failed bind the descriptor is closed and -1
      // returned, which callers check with ASSERT_GE.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  // Sends len bytes of 0xAB, which reach the TUN device as a (len + 28)-byte IPv4/UDP packet; an
  // ASSERT failing here returns only from this helper.
  static void send_to(int fd, base::Ipv4 addr, uint16_t port, size_t len) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr.value());
    std::vector<uint8_t> data(len, 0xAB);
    ASSERT_EQ(
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
        ssize_t(len));
  }

  // Brings a TUN device up as 10.77.0.1/24.
  static void address(TunDevice& dev) {
    ASSERT_TRUE(dev.set_up(true));
    ASSERT_TRUE(dev.netlink().add_ipv4_address(dev.index(), net("10.77.0.1/24")));
  }

  // Waits for and reads packets until `want` have arrived.
  std::vector<base::TransmissionBuffer> read_packets(TunDevice& dev, size_t want,
                                                     platform::tun::ReadBatch* total = nullptr) {
    std::vector<base::TransmissionBuffer> out;
    auto run = [&]() -> boost::asio::awaitable<void> {
      // out also collects ICMPv6/IGMP noise, so want counts every packet read, not only the test's
      // own; callers filter afterwards with udp_only.
      while (out.size() < want) {
        auto w = co_await dev.wait_readable();
        // A failed wait or read ends the coroutine early, and the caller gets whatever was
        // gathered so far.
        if (!w) co_return;
        auto b = dev.read_batch(out, 64);
        if (!b) co_return;
        if (total) {
          total->packets += b->packets;
          total->oversized += b->oversized;
          if (b->oversized) total->last_oversized = b->last_oversized;
          // Only the latest batch's would_block is kept, so it tells whether the final read found
          // the device empty.
          total->would_block = b->would_block;
          if (b->oversized && out.size() >= want) co_return;
        }
      }
    };
    auto f = boost::asio::co_spawn(ctx_, run(), boost::asio::use_future);
    // restart is needed because an io_context that has run out of work stays stopped; run_for
    // bounds the whole read at 10 s so a missing packet ends it instead of hanging.
    ctx_.restart();
    ctx_.run_for(std::chrono::seconds(10));
    return out;
  }

  // Ignores ICMPv6/IGMP noise: the UDP packets of the test only.
  static std::vector<base::TransmissionBuffer> udp_only(std::vector<base::TransmissionBuffer> in) {
    std::vector<base::TransmissionBuffer> out;
    for (auto& b : in) {
      auto s = b.as_slice();
      // Keeps buffers of at least 20 bytes whose version nibble is 4 and protocol is 17 (UDP).
      if (s.size() >= 20 && (s[0] >> 4) == 4 && s[9] == 17) out.push_back(std::move(b));
    }
    return out;
  }

  boost::asio::io_context ctx_;
  std::optional<support::NetNs> ns_;
};

TEST_F(TunDeviceTest, NamesAreCheckedBeforeTheKernelSeesThem) {
  // Sixteen characters exceed the 15 an interface name may hold; the rest contain a slash, a
  // space, nothing at all, or are "..". Expecting InvalidInput for each shows the name is rejected
  // before the kernel sees it.
  for (std::string bad : {std::string(16, 'a'), std::string("a/b"), std::string(""),
                          std::string("a b"), std::string("..")}) {
    auto r = open({bad, Layer::Tun, std::nullopt});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput) << bad;
  }
  auto r = open({std::string(15, 'a'), Layer::Tun, std::nullopt});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ((*r)->name(), std::string(15, 'a'));
}

TEST_F(TunDeviceTest, NameInUseIsRefused) {
  // The veth pair takes the name busy0, so opening it as a TUN fails with an OS error; later, a
  // second open of qtun0 while the first is held fails with EBUSY.
  ASSERT_TRUE(ns_->ip({"link", "add", "busy0", "type", "veth", "peer", "name", "busy1"}));
  auto r = open({"busy0", Layer::Tun, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().os_code(), 0) << r.error().full();

  auto first = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_TRUE(first) << first.error().full();
  auto second = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_os(EBUSY)) << second.error().full();
}

TEST_F(TunDeviceTest, OpensTunAndTapWithNameMacAndMtu) {
  auto tun = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_TRUE(tun) << tun.error().full();
  EXPECT_EQ((*tun)->layer(), Layer::Tun);
  ASSERT_TRUE((*tun)->set_mtu(1380));
  EXPECT_EQ((*tun)->mtu().value_or(0), 1380u);

  // A first octet of 0x02 makes this a locally administered unicast address.
  platform::netlink::MacAddress mac{0x02, 0x00, 0x0a, 0x1a, 0x00, 0x05};
  auto tap = open({"qtap0", Layer::Tap, mac});
  ASSERT_TRUE(tap) << tap.error().full();
  std::string out;
  out.clear();
  ASSERT_EQ(ns_->exec({"ip", "link", "show", "qtap0"}, &out), 0);
  EXPECT_NE(out.find("link/ether 02:00:0a:1a:00:05"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(ns_->exec({"ip", "link", "show", "qtun0"}, &out), 0);
  EXPECT_NE(out.find("mtu 1380"), std::string::npos) << out;
  // A freshly opened device stays DOWN until set_up is called.
  EXPECT_NE(out.find("state DOWN"), std::string::npos) << out;

  ASSERT_TRUE((*tun)->set_up(true));
  out.clear();
  ASSERT_EQ(ns_->exec({"ip", "link", "show", "qtun0"}, &out), 0);
  EXPECT_EQ(out.find("state DOWN"), std::string::npos) << out;

  // Without a name the kernel picks one.
  auto anon = open({std::nullopt, Layer::Tun, std::nullopt});
  ASSERT_TRUE(anon) << anon.error().full();
  // rfind with position 0 tests only whether the kernel's chosen name starts with "tun".
  EXPECT_EQ((*anon)->name().rfind("tun", 0), 0u) << (*anon)->name();

  // Closing the only descriptor removes the interface.
  (*tun)->close();
  out.clear();
  // ip link show exits non-zero once the interface no longer exists.
  EXPECT_NE(ns_->exec({"ip", "link", "show", "qtun0"}, &out), 0);
}

TEST_F(TunDeviceTest, ReadsABatchAtTheHeadRoomUntilEmpty) {
  auto dev = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_TRUE(dev) << dev.error().full();
  address(**dev);
  int s = udp_socket(ip("10.77.0.1"), 0);
  ASSERT_GE(s, 0);
  // Payloads of 100 to 104 bytes give packets of 128 to 132 bytes, so each length also shows the
  // order they were read in.
  for (size_t i = 0; i < 5; ++i) send_to(s, ip("10.77.0.2"), 9000, 100 + i);
  platform::tun::ReadBatch total;
  auto pkts = udp_only(read_packets(**dev, 5, &total));
  ::close(s);
  ASSERT_EQ(pkts.size(), 5u);
  for (size_t i = 0; i < pkts.size(); ++i) {
    // Each buffer's data begins at kReadHeadRoom, leaving that much space ahead of the packet.
    EXPECT_EQ(pkts[i].head(), platform::tun::kReadHeadRoom);
    EXPECT_EQ(pkts[i].len(), 128 + i);  // IPv4 + UDP headers, in order
    // The IPv4 destination address sits at offset 16.
    EXPECT_EQ(base::Ipv4::from_bytes(&pkts[i].as_slice()[16]), ip("10.77.0.2"));
  }
  // would_block being true shows reading went on until the device was empty.
  EXPECT_TRUE(total.would_block);
  EXPECT_EQ(total.oversized, 0u);
}

TEST_F(TunDeviceTest, OversizedReadIsDroppedNotTruncated) {
  auto dev = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_TRUE(dev) << dev.error().full();
  // Raising the MTU to 4000 lets the kernel send the 3000-byte and kMaxPacket + 1 packets whole
  // instead of fragmenting them.
  ASSERT_TRUE((*dev)->set_mtu(4000));
  address(**dev);
  int s = udp_socket(ip("10.77.0.1"), 0);
  ASSERT_GE(s, 0);
  send_to(s, ip("10.77.0.2"), 9000, 3000 - 28);
  send_to(s, ip("10.77.0.2"), 9000, platform::tun::kMaxPacket - 28);  // fits exactly
  send_to(s, ip("10.77.0.2"), 9000, platform::tun::kMaxPacket - 27);  // one byte over
  send_to(s, ip("10.77.0.2"), 9000, 10);
  platform::tun::ReadBatch total;
  // Only the exact-fit packet and the 38-byte one reach out; the 3000-byte and kMaxPacket + 1
  // packets are counted in oversized instead.
  auto pkts = udp_only(read_packets(**dev, 2, &total));
  // Wait for the last packet if the batch ended before it.
  if (pkts.size() < 2) {
    auto more = udp_only(read_packets(**dev, 2 - pkts.size(), &total));
    for (auto& b : more) pkts.push_back(std::move(b));
  }
  ::close(s);
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_EQ(pkts[0].len(), platform::tun::kMaxPacket);
  // 38 bytes: the 10-byte payload plus 28 bytes of headers.
  EXPECT_EQ(pkts[1].len(), 38u);
  EXPECT_EQ(total.oversized, 2u);
  // last_oversized holds the full length of the later dropped packet, not the number of bytes the
  // read could hold.
  EXPECT_EQ(total.last_oversized, platform::tun::kMaxPacket + 1);
}

TEST_F(TunDeviceTest, WritesReachTheKernelAndBadWritesFailAlone) {
  auto dev = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_TRUE(dev) << dev.error().full();
  address(**dev);
  int s = udp_socket(ip("10.77.0.1"), 7000);
  ASSERT_GE(s, 0);

  // Not IP: refused for this packet only.
  std::vector<uint8_t> junk(40, 0x11);
  // A first byte of 0x11 is not IPv4 or IPv6, so the kernel refuses this packet with EINVAL, yet
  // the device still takes the UDP write that follows.
  auto bad = (*dev)->try_write(junk);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_os(EINVAL)) << bad.error().full();

  auto pkt = udp_packet(ip("10.77.0.2"), ip("10.77.0.1"), 5000, 7000, "hello");
  auto run = [&]() -> boost::asio::awaitable<base::Result<void>> {
    co_return co_await (*dev)->write(pkt);
  };
  auto f = boost::asio::co_spawn(ctx_, run(), boost::asio::use_future);
  // write is an awaitable, so ctx_ has to run for it to complete; a zero-length wait afterwards
  // checks that it finished within the 5 s.
  ctx_.run_for(std::chrono::seconds(5));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto wr = f.get();
  ASSERT_TRUE(wr) << wr.error().full();
  char buf[64];
  // This recv blocks for at most the 5 s receive time-out set in udp_socket.
  ssize_t n = ::recv(s, buf, sizeof(buf), 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A link that is down refuses writes with EIO.
  ASSERT_TRUE((*dev)->set_up(false));
  auto down = (*dev)->try_write(pkt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is_os(EIO)) << down.error().full();
  ASSERT_TRUE((*dev)->set_up(true));
  ::close(s);

  // A deleted device answers EBADFD on both sides.
  ASSERT_TRUE(ns_->ip({"link", "delete", "qtun0"}));
  auto gone = (*dev)->try_write(pkt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_os(EBADFD)) << gone.error().full();
  std::vector<base::TransmissionBuffer> out;
  auto rd = (*dev)->read_batch(out, 8);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().is_os(EBADFD)) << rd.error().full();
}

TEST_F(TunDeviceTest, NetlinkAddressesAndRoutes) {
  auto dev = open({"qtun0", Layer::Tun, std::nullopt});
  ASSERT_TRUE(dev) << dev.error().full();
  auto& nl = (*dev)->netlink();
  uint32_t idx = (*dev)->index();
  address(**dev);
  auto addrs = nl.ipv4_addresses(idx);
  ASSERT_TRUE(addrs);
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0], net("10.77.0.1/24"));
  auto dup = nl.add_ipv4_address(idx, net("10.77.0.1/24"));
  ASSERT_FALSE(dup);
  // Adding the same address a second time fails with EEXIST.
  EXPECT_TRUE(dup.error().is_os(EEXIST));

  Ipv4Route r1{net("192.168.77.0/24"), ip("10.77.0.3"), idx};
  Ipv4Route def{net("0.0.0.0/0"), ip("10.77.0.3"), idx};
  ASSERT_TRUE(nl.add_route(r1));
  ASSERT_TRUE(nl.add_route(def));
  auto again = nl.add_route(r1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_os(EEXIST));
  std::string out;
  out.clear();
  ASSERT_EQ(ns_->exec({"ip", "route"}, &out), 0);
  EXPECT_NE(out.find("192.168.77.0/24 via 10.77.0.3 dev qtun0"), std::string::npos) << out;
  EXPECT_NE(out.find("default via 10.77.0.3 dev qtun0"), std::string::npos) << out;
  auto routes = nl.ipv4_routes(idx);
  ASSERT_TRUE(routes);
  // The routes read back compare equal to the Ipv4Route values that were added.
  EXPECT_NE(std::find(routes->begin(), routes->end(), r1), routes->end());
  EXPECT_NE(std::find(routes->begin(), routes->end(), def), routes->end());

  ASSERT_TRUE(nl.delete_route(r1));
  auto missing = nl.delete_route(r1);
  ASSERT_FALSE(missing);
  // Deleting a route that is already gone fails with ESRCH.
  EXPECT_TRUE(missing.error().is_os(ESRCH)) << missing.error().full();
  out.clear();
  ASSERT_EQ(ns_->exec({"ip", "route"}, &out), 0);
  EXPECT_EQ(out.find("192.168.77.0/24"), std::string::npos) << out;

  // A route over a link that is down is refused, and taken once it is up.
  ASSERT_TRUE((*dev)->set_up(false));
  // Only the failure is checked here, not which error code comes back.
  auto on_down = nl.add_route(r1);
  ASSERT_FALSE(on_down);
  ASSERT_TRUE((*dev)->set_up(true));
  EXPECT_TRUE(nl.add_route(r1));

  ASSERT_TRUE(nl.delete_ipv4_address(idx, net("10.77.0.1/24")));
  addrs = nl.ipv4_addresses(idx);
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(addrs->empty());
  // This set_mtu goes through the netlink object by interface index, unlike the device's own
  // set_mtu used in the tests above.
  EXPECT_TRUE(nl.set_mtu(idx, 1500));
  auto bad_mtu = nl.set_mtu(idx, 70000);
  EXPECT_FALSE(bad_mtu);
}

}  // namespace
