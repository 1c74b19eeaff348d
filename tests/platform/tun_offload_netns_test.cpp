// The TUN device's queues and offloads against a real kernel: the kernel's
// TCP sends through the device to a peer played here (reads, split when
// offloads are on), and the peer writes a batch of segments back (coalesced
// when they are on). Each test runs with offloads on and forced off, in a
// namespace of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/tun/tun_device.h"
#include "platform/tun/vnet.h"
#include "support/netns_util.h"
#include "tcp_packets.h"

namespace {

using namespace tcp_packets;
using platform::tun::DeviceOptions;
using platform::tun::TunDevice;

constexpr std::array<uint8_t, 4> kHost = {10, 78, 0, 1};  // the device's address
constexpr std::array<uint8_t, 4> kPeer = {10, 78, 0, 2};  // played by the test
// The MSS option, so that the kernel's segments are of a usual size.
const Bytes kMss1460 = {2, 4, 0x05, 0xB4};

Bytes bytes_of(const base::TransmissionBuffer& b) {
  auto s = b.as_slice();
  return Bytes(s.begin(), s.end());
}
bool is_tcp4(const Bytes& p) { return p.size() >= 40 && (p[0] >> 4) == 4 && p[9] == 6; }
size_t payload_at(const Bytes& p) { return ip_len_of(p) + size_t(p[ip_len_of(p) + 12] >> 4) * 4; }
// The stream the kernel's side sends: byte k is k mod 251 (not a power of
// two, so a segment in the wrong place shows).
uint8_t stream_byte(size_t k) { return static_cast<uint8_t>(k % 251); }

sockaddr_in address_of(std::array<uint8_t, 4> a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, a.data(), 4);
  return sa;
}

// A UDP packet from the peer's port `from` to the host's port `to` with the
// one byte `mark` as payload.
Bytes udp_to_host(uint16_t from, uint16_t to, char mark) {
  Bytes p(28 + 1);
  p[0] = 0x45;
  put16(p, 2, uint16_t(p.size()));
  p[8] = 64;
  p[9] = 17;
  std::copy(kPeer.begin(), kPeer.end(), p.begin() + 12);
  std::copy(kHost.begin(), kHost.end(), p.begin() + 16);
  put16(p, 10, static_cast<uint16_t>(~ones_sum(p, 0, 20)));
  put16(p, 20, from);
  put16(p, 22, to);
  put16(p, 24, 9);
  p[28] = uint8_t(mark);
  return p;
}

std::vector<base::TransmissionBuffer> buffers_of(const std::vector<Bytes>& packets) {
  std::vector<base::TransmissionBuffer> out;
  for (const auto& p : packets) {
    out.emplace_back(p.size());
    std::copy(p.begin(), p.end(), out.back().as_mut_slice().begin());
  }
  return out;
}

class TunOffload : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    auto ns = support::NetNs::create("tunoff");
    ASSERT_TRUE(ns) << ns.error().full();
    ns_.emplace(std::move(*ns));
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  bool offload() const { return GetParam(); }

  // The device, up as 10.78.0.1/24.
  std::shared_ptr<TunDevice> open(size_t queues) {
    base::Result<std::shared_ptr<TunDevice>> r = base::fail(base::ErrorKind::Other, "not run");
    DeviceOptions opts;
    opts.name = "qoff0";
    opts.queues = queues;
    opts.offload = offload();
    ns_->run_inside([&] { r = TunDevice::open(ctx_.get_executor(), opts); });
    EXPECT_TRUE(r) << r.error().full();
    if (!r) return nullptr;
    auto dev = *r;
    EXPECT_TRUE(dev->set_up(true));
    EXPECT_TRUE(
        dev->netlink().add_ipv4_address(dev->index(), *base::Ipv4Net::parse("10.78.0.1/24")));
    const auto on = dev->offload_active();
    EXPECT_EQ(on.vnet_header, offload());
    // This kernel takes every offload (a kernel that refuses them is served
    // the plain way, which the runs with offloads off cover).
    EXPECT_EQ(on.checksum, offload());
    EXPECT_EQ(on.tso, offload());
    return dev;
  }

  // A socket made inside the namespace, closed by the fixture.
  int socket_inside(int type) {
    int fd = -1;
    ns_->run_inside([&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    EXPECT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    fds_.push_back(fd);
    return fd;
  }

  // Reads queue `q` until a packet satisfies `want` (TCPv4 only; the rest,
  // IPv6 noise, is skipped) or ~10 s pass; every TCP packet read goes to `seen`.
  template <class F>
  std::optional<Bytes> read_until(TunDevice& dev, F want, std::vector<Bytes>* seen = nullptr,
                                  size_t max = 64) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<Bytes> hit;
    while (!hit && std::chrono::steady_clock::now() < end) {
      std::vector<base::TransmissionBuffer> out;
      auto b = dev.read_batch(0, out, max);
      EXPECT_TRUE(b) << b.error().full();
      if (!b) return std::nullopt;
      total_.packets += b->packets;
      total_.split += b->split;
      total_.unsupported += b->unsupported;
      total_.oversized += b->oversized;
      for (auto& buf : out) {
        EXPECT_EQ(buf.head(), platform::tun::kReadHeadRoom);
        Bytes p = bytes_of(buf);
        if (!is_tcp4(p)) continue;
        if (seen) seen->push_back(p);
        if (!hit && want(p)) hit = std::move(p);
      }
      if (!hit && b->would_block) {
        pollfd pfd{dev.queue_fd(0), POLLIN, 0};
        ::poll(&pfd, 1, 100);
      }
    }
    return hit;
  }

  static void write_all(TunDevice& dev, std::vector<Bytes> packets,
                        platform::tun::WriteResult* result = nullptr) {
    std::vector<base::TransmissionBuffer> batch;
    for (auto& p : packets) {
      base::TransmissionBuffer b(p.size() + 64, 32, 32);
      ASSERT_TRUE(b.append(p));
      batch.push_back(std::move(b));
    }
    auto r = dev.write_batch(0, batch);
    EXPECT_EQ(r.written, packets.size()) << (r.error ? r.error->full() : "");
    EXPECT_FALSE(r.error) << r.error->full();
    if (result) *result = std::move(r);
  }

  boost::asio::io_context ctx_;
  std::optional<support::NetNs> ns_;
  std::vector<int> fds_;
  platform::tun::ReadBatch total_;
};

// The kernel's TCP sends 1 MB to the peer; the peer acknowledges what it
// reads. Every packet handed out is an ordinary segment (checksums valid,
// within the MTU), the sequence numbers follow on, and the bytes are the
// ones written. Reads of 3 packets at most also split super-packets across
// calls.
TEST_P(TunOffload, ReadsTheKernelsTcpAsOrdinarySegments) {
  auto dev = open(1);
  ASSERT_TRUE(dev);
  constexpr size_t kTotal = 1 << 20;
  int client = socket_inside(SOCK_STREAM);
  std::thread sender([client] {
    auto sa = address_of(kPeer, 5201);
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    Bytes data(kTotal);
    for (size_t k = 0; k < kTotal; ++k) data[k] = stream_byte(k);
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(client, data.data() + sent, kTotal - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  });

  auto syn = read_until(*dev, [](const Bytes& p) { return p[33] == kSyn; });
  ASSERT_TRUE(syn);
  EXPECT_TRUE(ip_checksum_ok(*syn));
  EXPECT_TRUE(l4_checksum_ok(*syn));
  const uint16_t client_port = be16(*syn, 20);
  uint32_t next = be32(*syn, 24) + 1;  // the next byte the client sends
  const uint32_t isn = 77000;
  uint16_t id = 1;
  auto peer = [&](uint8_t flags, uint32_t seq, Bytes options = {}) {
    return build({.seq = seq,
                  .flags = flags,
                  .payload = 0,
                  .id = id++,
                  .sport = 5201,
                  .dport = client_port,
                  .ack = next,
                  .options = std::move(options),
                  .src = kPeer,
                  .dst = kHost,
                  .window = 65535});
  };
  write_all(*dev, {peer(kSyn | kAck, isn, kMss1460)});

  Bytes received;
  size_t segments = 0;
  while (received.size() < kTotal) {
    std::vector<Bytes> seen;
    auto data = read_until(
        *dev, [&](const Bytes& p) { return p.size() > payload_at(p); }, &seen, 3);
    ASSERT_TRUE(data) << "stalled after " << received.size() << " bytes";
    for (const auto& p : seen) {
      const size_t at = payload_at(p);
      if (p.size() == at) continue;
      ++segments;
      ASSERT_TRUE(ip_checksum_ok(p)) << segments;
      ASSERT_TRUE(l4_checksum_ok(p)) << segments;
      ASSERT_EQ(be16(p, 2), p.size());
      ASSERT_LE(p.size(), 1500u);
      // No loss on a TUN device: a segment follows on from the last, or
      // repeats some of it when a stalled test made the kernel send again.
      const auto behind = static_cast<int32_t>(next - be32(p, 24));
      ASSERT_GE(behind, 0) << "a gap before segment " << segments;
      if (size_t(behind) >= p.size() - at) continue;
      received.insert(received.end(), p.begin() + long(at) + behind, p.end());
      next += uint32_t(p.size() - at - size_t(behind));
    }
    write_all(*dev, {peer(kAck, isn + 1)});
  }
  sender.join();
  ASSERT_EQ(received.size(), kTotal);
  for (size_t k = 0; k < kTotal; ++k) ASSERT_EQ(received[k], stream_byte(k)) << k;
  EXPECT_EQ(total_.unsupported, 0u);
  EXPECT_EQ(total_.oversized, 0u);
  if (offload()) {
    EXPECT_GT(total_.split, 0u) << "no super-packet in " << segments << " segments";
  } else {
    EXPECT_EQ(total_.split, 0u);
  }
}

// The peer connects to a socket listening in the namespace and writes one
// batch of 40 segments (plus a tail that ends the run); the kernel takes
// them, coalesced into super-packets when offloads are on, and the socket
// reads the bytes in order.
TEST_P(TunOffload, WritesABatchOfSegmentsTheKernelTakes) {
  auto dev = open(1);
  ASSERT_TRUE(dev);
  int listener = socket_inside(SOCK_STREAM);
  auto la = address_of(kHost, 7000);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const uint32_t isn = 0xFFFF0000;  // wraps within the data
  uint16_t id = 100;
  uint32_t ack = 0;
  auto peer = [&](uint8_t flags, uint32_t seq, size_t payload, Bytes options = {}) {
    return build({.seq = seq,
                  .flags = flags,
                  .payload = payload,
                  .id = id++,
                  .sport = 40000,
                  .dport = 7000,
                  .ack = ack,
                  .options = std::move(options),
                  .fill = static_cast<uint8_t>(seq - (isn + 1)),
                  .src = kPeer,
                  .dst = kHost,
                  .window = 65535});
  };
  write_all(*dev, {peer(kSyn, isn, 0, kMss1460)});
  auto synack = read_until(*dev, [](const Bytes& p) { return p[33] == (kSyn | kAck); });
  ASSERT_TRUE(synack);
  ASSERT_EQ(be32(*synack, 28), isn + 1);
  ack = be32(*synack, 24) + 1;

  constexpr size_t kSegments = 40, kSize = 1000;
  std::vector<Bytes> batch{peer(kAck, isn + 1, 0)};
  uint32_t seq = isn + 1;
  for (size_t i = 0; i < kSegments; ++i) {
    const bool last = i + 1 == kSegments;
    const size_t n = last ? 300 : kSize;
    batch.push_back(peer(uint8_t(kAck | (last ? kPsh : 0)), seq, n));
    seq += uint32_t(n);
  }
  platform::tun::WriteResult result;
  write_all(*dev, batch, &result);
  // The pure ACK goes alone; the segments coalesce (all 40 in one run: 39 kB).
  EXPECT_EQ(result.coalesced, offload() ? kSegments : 0u);

  int conn = -1;
  ns_->run_inside([&] { conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  ASSERT_GE(conn, 0) << std::strerror(errno);
  fds_.push_back(conn);
  timeval tv{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const size_t total = (kSegments - 1) * kSize + 300;
  Bytes got(total);
  for (size_t have = 0; have < total;) {
    ssize_t n = ::recv(conn, got.data() + have, total - have, 0);
    ASSERT_GT(n, 0) << "after " << have << " bytes: " << std::strerror(errno);
    have += size_t(n);
  }
  // Payload byte i of a segment is its stream offset + i (mod 256).
  for (size_t k = 0; k < total; ++k) ASSERT_EQ(got[k], static_cast<uint8_t>(k)) << k;
  // The kernel acknowledges all of it.
  auto acked = read_until(*dev, [&](const Bytes& p) { return be32(p, 28) == seq; });
  EXPECT_TRUE(acked);
}

// Every queue of a multi-queue device is readable (the kernel spreads flows
// over them) from its own descriptor, polled by the caller, and takes writes.
TEST_P(TunOffload, EveryQueueReadsAndWrites) {
  constexpr size_t kQueues = 4;
  auto dev = open(kQueues);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->queue_count(), kQueues);
  std::set<int> fds;
  for (size_t q = 0; q < kQueues; ++q) fds.insert(dev->queue_fd(q));
  EXPECT_EQ(fds.size(), kQueues);
  EXPECT_FALSE(fds.contains(-1));
  EXPECT_EQ(dev->queue_fd(kQueues), -1);
  // A second opener of the name is refused, not attached as more queues.
  base::Result<std::shared_ptr<TunDevice>> again = base::fail(base::ErrorKind::Other, "not run");
  DeviceOptions opts;
  opts.name = "qoff0";
  opts.queues = kQueues;
  opts.offload = offload();
  ns_->run_inside([&] { again = TunDevice::open(ctx_.get_executor(), opts); });
  EXPECT_FALSE(again);

  int sink = socket_inside(SOCK_DGRAM);
  auto sa = address_of(kHost, 9999);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  // UDP from many source ports: many flows, spread over the queues.
  std::vector<size_t> per_queue(kQueues);
  auto all_seen = [&] {
    return std::all_of(per_queue.begin(), per_queue.end(), [](size_t n) { return n > 0; });
  };
  for (uint16_t flow = 0; flow < 512 && !all_seen(); ++flow) {
    int s = socket_inside(SOCK_DGRAM);
    auto to = address_of(kPeer, uint16_t(6000 + flow));
    const char msg[] = "flow";
    ASSERT_EQ(::sendto(s, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              ssize_t(sizeof(msg)));
    ::close(s);
    fds_.pop_back();
    // The packet is on one of the queues by now; look at all of them.
    std::vector<pollfd> pfds;
    for (size_t q = 0; q < kQueues; ++q) pfds.push_back({dev->queue_fd(q), POLLIN, 0});
    ASSERT_GE(::poll(pfds.data(), pfds.size(), 1000), 0);
    for (size_t q = 0; q < kQueues; ++q) {
      if (!(pfds[q].revents & POLLIN)) continue;
      std::vector<base::TransmissionBuffer> out;
      auto b = dev->read_batch(q, out, 64);
      ASSERT_TRUE(b) << b.error().full();
      for (auto& buf : out) {
        Bytes p = bytes_of(buf);
        if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17) {
          ++per_queue[q];
          EXPECT_TRUE(ip_checksum_ok(p));
          EXPECT_TRUE(l4_checksum_ok(p));
        }
      }
    }
  }
  EXPECT_TRUE(all_seen()) << per_queue[0] << " " << per_queue[1] << " " << per_queue[2] << " "
                          << per_queue[3];

  // A write on each queue reaches the socket.
  for (size_t q = 0; q < kQueues; ++q) {
    auto batch = buffers_of({udp_to_host(5555, 9999, char('0' + q))});
    auto r = dev->write_batch(q, batch);
    ASSERT_EQ(r.written, 1u) << (r.error ? r.error->full() : "");
    char c = 0;
    ASSERT_EQ(::recv(sink, &c, 1, 0), 1) << q;
    EXPECT_EQ(c, '0' + int(q));
  }
}

// Written by flow, each flow goes in on the queue it hashes to, in order,
// and the kernel answers it on that same queue, so the answers spread over
// the queues' readers. Flows written on queue 0 alone are all answered there.
TEST_P(TunOffload, WritesEachFlowOnItsQueueAndIsAnsweredThere) {
  constexpr size_t kQueues = 4;
  constexpr uint16_t kFlows = 16;
  auto dev = open(kQueues);
  ASSERT_TRUE(dev);
  std::vector<int> socks;
  for (uint16_t f = 0; f < 2 * kFlows; ++f) {
    socks.push_back(socket_inside(SOCK_DGRAM));
    auto sa = address_of(kHost, uint16_t(9000 + f));
    ASSERT_EQ(::bind(socks.back(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  // The queue a UDP answer to the peer's `port` comes out on.
  auto answered_on = [&](uint16_t port) -> std::optional<size_t> {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> pfds;
      for (size_t q = 0; q < kQueues; ++q) pfds.push_back({dev->queue_fd(q), POLLIN, 0});
      if (::poll(pfds.data(), pfds.size(), 100) < 0) return std::nullopt;
      for (size_t q = 0; q < kQueues; ++q) {
        if (!(pfds[q].revents & POLLIN)) continue;
        std::vector<base::TransmissionBuffer> out;
        auto b = dev->read_batch(q, out, 64);
        if (!b) return std::nullopt;
        for (auto& buf : out) {
          Bytes p = bytes_of(buf);
          if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17 && be16(p, 22) == port) return q;
        }
      }
    }
    return std::nullopt;
  };
  auto answer = [&](uint16_t f) {
    auto to = address_of(kPeer, uint16_t(5000 + f));
    ASSERT_EQ(::sendto(socks[f], "r", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
  };

  // Three packets per flow, the flows interleaved, and one that is not IP.
  std::vector<Bytes> packets;
  for (char mark : {'a', 'b', 'c'}) {
    for (uint16_t f = 0; f < kFlows; ++f)
      packets.push_back(udp_to_host(uint16_t(5000 + f), uint16_t(9000 + f), mark));
  }
  packets.insert(packets.begin() + 5, Bytes(29, 0x11));
  auto batch = buffers_of(packets);
  auto r = dev->write_by_flow(batch);
  EXPECT_EQ(r.written, 3u * kFlows);
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_EQ(r.done(), batch.size());
  std::set<size_t> used;
  for (uint16_t f = 0; f < kFlows; ++f) {
    std::string got(3, '?');
    for (auto& c : got) ASSERT_EQ(::recv(socks[f], &c, 1, 0), 1) << f;
    EXPECT_EQ(got, "abc") << f;
    answer(f);
    const size_t want = platform::tun::flow_queue(
        udp_to_host(uint16_t(5000 + f), uint16_t(9000 + f), 'a'), kQueues);
    used.insert(want);
    EXPECT_EQ(answered_on(uint16_t(5000 + f)), want) << f;
  }
  EXPECT_GT(used.size(), 1u) << "16 flows hashed onto one queue";

  // The same on queue 0 alone: every answer comes back on queue 0.
  for (uint16_t f = kFlows; f < 2 * kFlows; ++f) {
    auto one = buffers_of({udp_to_host(uint16_t(5000 + f), uint16_t(9000 + f), 'a')});
    ASSERT_EQ(dev->write_batch(0, one).written, 1u);
    char c = 0;
    ASSERT_EQ(::recv(socks[f], &c, 1, 0), 1);
    answer(f);
    EXPECT_EQ(answered_on(uint16_t(5000 + f)), 0u) << f;
  }
}

// A batch write drops what the kernel refuses packet by packet and goes on;
// a deleted device ends the batch at once.
TEST_P(TunOffload, BatchWriteDropsRefusedPacketsAndStopsOnAGoneDevice) {
  auto dev = open(2);
  ASSERT_TRUE(dev);
  int sink = socket_inside(SOCK_DGRAM);
  auto sa = address_of(kHost, 9999);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  auto batch = [&](std::initializer_list<char> marks) {
    std::vector<Bytes> packets;
    for (char m : marks) {
      // '!' marks a packet that is not IP
      packets.push_back(m == '!' ? Bytes(29, 0x11) : udp_to_host(5555, 9999, m));
    }
    return buffers_of(packets);
  };

  auto mixed = batch({'a', '!', 'b', '!', 'c'});
  auto r = dev->write_batch(1, mixed);
  EXPECT_EQ(r.written, 3u);
  EXPECT_EQ(r.dropped, 2u);
  EXPECT_EQ(r.done(), 5u);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is_os(EINVAL)) << r.error->full();
  EXPECT_FALSE(r.fatal());
  EXPECT_FALSE(r.would_block());
  std::string got;
  for (int i = 0; i < 3; ++i) {
    char c = 0;
    ASSERT_EQ(::recv(sink, &c, 1, 0), 1);
    got += c;
  }
  EXPECT_EQ(got, "abc");

  // A link that is down refuses each packet with EIO.
  ASSERT_TRUE(dev->set_up(false));
  auto down = batch({'d', 'e'});
  r = dev->write_batch(0, down);
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.dropped, 2u);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is_os(EIO)) << r.error->full();
  EXPECT_FALSE(r.fatal());

  // A deleted device: nothing tried past the first packet.
  ASSERT_TRUE(ns_->ip({"link", "delete", "qoff0"}));
  auto gone = batch({'f', 'g'});
  r = dev->write_batch(0, gone);
  EXPECT_EQ(r.done(), 0u);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.fatal()) << r.error->full();
  std::vector<base::TransmissionBuffer> out;
  auto rd = dev->read_batch(1, out, 8);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().is_os(EBADFD)) << rd.error().full();
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunOffload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
