// connect_tcp against a namespace of its own: a refusal versus a destination
// that never answers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qel_core/utils/socket_helpers.h"
#include "support/netns_util.h"

namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

base::Result<tcp::socket> connect_inside(const support::NetNs& ns, tcp::endpoint dest,
                                         std::optional<uint32_t> index,
                                         qel_core::utils::Timings t) {
  std::optional<base::Result<tcp::socket>> out;
  asio::io_context io;
  bool entered = ns.run_inside([&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await qel_core::utils::connect_tcp(dest, index, t));
        },
        asio::detached);
    io.run();
  });
  if (!entered || !out) return base::fail(base::ErrorKind::Other, "could not enter the namespace");
  return std::move(*out);
}

TEST(ConnectTcpNetns, RefusedVersusTimedOut) {
  QEL_REQUIRE_NETNS();
  auto ns = support::NetNs::create("qel-conn");
  ASSERT_TRUE(ns) << ns.error().full();
  // A veth pair inside the namespace: 10.77.0.1 on v0 answers a SYN to a
  // closed port with RST; 10.77.0.2 has a fixed neighbour entry whose MAC
  // nobody owns, so its SYNs vanish and the connection is never answered.
  ASSERT_TRUE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ns->ip({"addr", "add", "10.77.0.1/24", "dev", "v0"}));
  ASSERT_TRUE(ns->ip({"link", "set", "v0", "up"}));
  ASSERT_TRUE(ns->ip({"link", "set", "v1", "up"}));
  ASSERT_TRUE(ns->ip({"neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:77:02", "dev", "v0",
                      "nud", "permanent"}));
  std::string index_text;
  ASSERT_EQ(ns->exec({"cat", "/sys/class/net/v0/ifindex"}, &index_text), 0);
  const uint32_t v0_index = static_cast<uint32_t>(std::stoul(index_text));

  qel_core::utils::Timings quick{std::chrono::milliseconds(300)};

  auto refused = connect_inside(*ns, tcp::endpoint(asio::ip::make_address("10.77.0.1"), 4000),
                                std::nullopt, quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::Other);
  EXPECT_EQ(refused.error().full(), std::strerror(ECONNREFUSED));

  auto silent = connect_inside(*ns, tcp::endpoint(asio::ip::make_address("10.77.0.2"), 4000),
                               v0_index, quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ(silent.error().full(), "connect to 10.77.0.2:4000 timed out after 300ms");

  // With the default limit the text ends in 10s.
  qel_core::utils::Timings defaults;
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(10));
}

}  // namespace
