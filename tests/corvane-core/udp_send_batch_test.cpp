// The direct batch send of the packet path over real loopback sockets: what
// each peer receives, in which order, and how many send calls it took.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "corvane/endpoint/udp_send_batch.h"
#include "support/loopback_udp.h"

namespace {

namespace asio = boost::asio;
using base::SocketAddr;
using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::Payload;
using corvane::endpoint::RouteKey;
using corvane::endpoint::TunnelSender;
using corvane::endpoint::UdpDirect;
using corvane::endpoint::UdpOut;
using corvane::endpoint::UdpSendBatch;

using support::bound_udp;
using support::local_of;

// A datagram of `size` bytes whose first four carry `tag`.
Payload datagram(uint32_t tag, size_t size) {
  auto p = corvane::codec::new_payload(size);
  auto s = p.as_mut_slice();
  std::memset(s.data(), 0x5a, s.size());
  std::memcpy(s.data(), &tag, std::min<size_t>(4, s.size()));
  return p;
}

// (tag, size) of every datagram waiting on `fd`, in arrival order, waiting
// up to `wait_ms` for each of the `expected` ones.
std::vector<std::pair<uint32_t, size_t>> drain(int fd, size_t expected, int wait_ms = 5000) {
  std::vector<std::pair<uint32_t, size_t>> out;
  std::vector<uint8_t> buf(70000);
  while (out.size() < expected) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) break;
    uint32_t tag = 0;
    std::memcpy(&tag, buf.data(), 4);
    out.emplace_back(tag, size_t(n));
  }
  return out;
}

struct Fixture {
  int sender = bound_udp();
  int peers[2] = {bound_udp(), bound_udp()};
  std::shared_ptr<UdpDirect> direct = std::make_shared<UdpDirect>(sender);
  std::pair<base::async::Sender<UdpOut>, base::async::Receiver<UdpOut>> queue =
      base::async::channel<UdpOut>(64);
  std::vector<TunnelSender> tunnels;
  Fixture() {
    for (int p : peers) {
      RouteKey key{ConnectProtocol::UDP, local_of(sender), local_of(p)};
      tunnels.emplace_back(key, queue.first, direct);
    }
  }
  ~Fixture() {
    ::close(sender);
    for (int p : peers) ::close(p);
  }
};

struct Case {
  const char* name;
  std::vector<std::pair<int, size_t>> sends;  // (peer, size), in send order
  uint64_t max_calls;                         // send calls the batch may take
};

TEST(UdpSendBatch, EveryPeerGetsItsDatagramsInOrder) {
  std::vector<std::pair<int, size_t>> seventy(70, {0, 100});
  std::vector<std::pair<int, size_t>> over_64k(60, {1, 1400});
  const Case cases[] = {
      {"equal sizes to one peer", {{0, 100}, {0, 100}, {0, 100}, {0, 100}}, 1},
      {"the last of a run shorter", {{0, 200}, {0, 200}, {0, 50}}, 1},
      {"a longer one after a short one", {{0, 50}, {0, 200}, {0, 200}, {0, 10}}, 1},
      {"two peers interleaved", {{0, 100}, {1, 100}, {0, 100}, {1, 100}, {1, 100}}, 1},
      {"more than 64 segments", seventy, 1},
      {"more than 64 KiB", over_64k, 1},
      {"one datagram", {{1, 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    UdpSendBatch batch;
    std::vector<std::pair<uint32_t, size_t>> want[2];
    for (size_t i = 0; i < c.sends.size(); ++i) {
      const auto [peer, size] = c.sends[i];
      auto p = datagram(uint32_t(i), size);
      ASSERT_TRUE(batch.add(f.tunnels[peer], p));
      want[peer].emplace_back(uint32_t(i), size);
    }
    batch.flush();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.counts().sent, c.sends.size());
    EXPECT_EQ(batch.counts().dropped, 0u);
    // One call per socket; a kernel without UDP_SEGMENT takes a second.
    EXPECT_LE(batch.counts().syscalls, c.max_calls + (f.direct->segmentation() ? 0 : 1));
    for (int peer = 0; peer < 2; ++peer) {
      EXPECT_EQ(drain(f.peers[peer], want[peer].size()), want[peer]) << "peer " << peer;
    }
  }
}

TEST(UdpSendBatch, AClosedSocketDropsAndCounts) {
  Fixture f;
  f.direct->close([] {});
  UdpSendBatch batch;
  for (uint32_t i = 0; i < 3; ++i) {
    auto p = datagram(i, 100);
    ASSERT_TRUE(batch.add(f.tunnels[0], p));
  }
  batch.flush();
  EXPECT_EQ(batch.counts().sent, 0u);
  EXPECT_EQ(batch.counts().dropped, 3u);
  EXPECT_EQ(f.direct->dropped(), 3u);
  // A loopback send is delivered within the call: nothing to wait for.
  EXPECT_TRUE(drain(f.peers[0], 1, 0).empty());
}

TEST(UdpSendBatch, TunnelsWithoutASocketKeepTheirQueue) {
  auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(4);
  const TunnelSender tcp(RouteKey{ConnectProtocol::TCP, {}, {}}, tx);
  auto [utx, urx] = base::async::channel<UdpOut>(4);
  const TunnelSender queued_only(RouteKey{}, utx);
  UdpSendBatch batch;
  for (const TunnelSender* t : {&tcp, &queued_only}) {
    auto p = datagram(7, 10);
    EXPECT_FALSE(batch.add(*t, p));
    EXPECT_EQ(p.len(), 10u);  // left to the caller
  }
  EXPECT_TRUE(batch.empty());
}

}  // namespace
