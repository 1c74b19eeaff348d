// The raw ICMP socket's receive gate, against the kernel's own echo replies
// on a namespace's loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "base/ones_sum.h"
#include "platform/raw_icmp.h"
#include "support/netns_util.h"

namespace {

// An echo request to 127.0.0.1 with `sequence`; false when it was not sent.
bool send_echo_request(int fd, uint16_t sequence) {
  std::array<uint8_t, 8> icmp{8, 0, 0, 0, 0x51, 0xE1, uint8_t(sequence >> 8), uint8_t(sequence)};
  const uint16_t sum = uint16_t(~base::ones_sum(icmp));
  icmp[2] = uint8_t(sum >> 8);
  icmp[3] = uint8_t(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == ssize_t(icmp.size());
}

// The sequence number of the next echo reply the socket takes; nullopt when
// none came within the socket's receive limit.
std::optional<uint16_t> next_reply_sequence(int fd) {
  std::array<uint8_t, 256> buf{};
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 28) return std::nullopt;
  const size_t ihl = size_t(buf[0] & 0x0F) * 4;
  if (size_t(n) < ihl + 8 || buf[ihl] != 0) return std::nullopt;
  return uint16_t(buf[ihl + 6] << 8 | buf[ihl + 7]);
}

TEST(RawIcmpGate, AClosedSocketDropsRepliesAndAnOpenedOneTakesTheNext) {
  QEL_REQUIRE_NETNS();
  auto ns = support::NetNs::create("rawicmp");
  ASSERT_TRUE(ns) << ns.error().full();
  ASSERT_TRUE(ns->run_inside([] {
    auto fd = platform::open_raw_icmpv4();
    ASSERT_TRUE(fd) << fd.error().full();
    ASSERT_TRUE(platform::bind_ipv4_any(*fd));
    ASSERT_TRUE(platform::accept_echo_replies_only(*fd));
    // Only a test that would otherwise hang ends on this limit.
    timeval limit{5, 0};
    ASSERT_EQ(::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);

    ASSERT_TRUE(platform::set_receiving(*fd, false));
    ASSERT_TRUE(send_echo_request(*fd, 1));  // its reply is dropped at the gate
    ASSERT_TRUE(platform::set_receiving(*fd, true));
    ASSERT_TRUE(send_echo_request(*fd, 2));
    EXPECT_EQ(next_reply_sequence(*fd), std::optional<uint16_t>(2));
    ::close(*fd);
  }));
}

}  // namespace
