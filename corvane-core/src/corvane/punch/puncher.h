#pragma once
// Hole punching: fires one opaque packet at every address where a peer might
// be reachable (mapped, LAN, public, predicted and scanned ports, IPv6) and
// then tries TCP connections to it. A datagram that gets through opens a
// tunnel in the peer's pool; nothing here waits for an answer.
//
//   auto puncher = Puncher::create(pool, config, instance_stop);
//   puncher.spawn_punch(packet, peer_nat, model);   // detached, logged
//   co_await puncher.punch_now(packet, peer_nat, model);  // or awaited
//
// - Every punch ends early once the stop is requested: the instance's token
//   given to `create`, the pool's shutdown, or `Puncher::stop`. After that no
//   datagram is sent and no TCP attempt is started; running attempts are
//   abandoned (their sockets closed).
// - The peer's description passes `cap_peer_nat` first, whatever the caller did.
// - A model that allows no kind skips the punch entirely.
// - `punch_now` reports nothing: send failures are dropped, each TCP attempt
//   logs its own failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/stop.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "corvane/endpoint/pool.h"
#include "corvane/punch/model.h"
#include "corvane/punch/plan.h"
#include "corvane/socket/config.h"

namespace corvane::punch {

// The packet a punch sends, unchanged, in every datagram and as the first
// frame of every TCP tunnel it opens.
using PunchPacket = std::shared_ptr<const std::vector<uint8_t>>;

struct Timings {
  std::chrono::milliseconds send_pace{2};            // between paced datagrams
  std::chrono::milliseconds tcp_timeout{3000};       // a TCP attempt to a remote address
  std::chrono::milliseconds tcp_local_timeout{100};  // the attempt to the peer's LAN address
};

class Puncher {
 public:
  struct Options {
    Timings timings;
    PeerCaps caps;
    // The order of the global scan; empty: every port 1..65535 once, in a
    // random order. Tests give their own.
    std::vector<uint16_t> port_order;
  };

  // One per network instance; copies share everything.
  static Puncher create(std::shared_ptr<endpoint::EndpointPool> pool, socket::Config config,
                        base::async::StopToken stop, Options options);
  static Puncher create(std::shared_ptr<endpoint::EndpointPool> pool, socket::Config config,
                        base::async::StopToken stop);

  // The whole punch: UDP work, then the TCP attempts, then waits for them.
  boost::asio::awaitable<void> punch_now(PunchPacket packet, PeerNat peer, PunchModel model) const;
  // `punch_now` as a detached task on the pool's executor.
  void spawn_punch(PunchPacket packet, PeerNat peer, PunchModel model) const;

  // Ends every punch of this handle (idempotent).
  void stop() const;
  base::async::StopToken stop_token() const;
  bool stopped() const;

  const std::shared_ptr<endpoint::EndpointPool>& pool() const;
  const socket::Config& config() const;
  const Timings& timings() const;
  const PeerCaps& caps() const;
  std::span<const uint16_t> port_order() const;

  // The global scan of a symmetric peer alone: continues at the cursor of
  // (ips[0], port 0), sends at most `budget` datagrams, stores and returns the
  // new cursor.
  boost::asio::awaitable<std::size_t> global_scan(std::vector<base::Ipv4> ips, PunchPacket packet,
                                                  std::size_t budget) const;
  std::optional<std::size_t> scan_cursor(const base::SocketAddr& key) const;
  void set_scan_cursor(const base::SocketAddr& key, std::size_t cursor) const;
  std::optional<uint64_t> punch_count(const base::SocketAddr& key) const;
  std::size_t scan_cursor_entries() const;

  // The shared state behind every copy (built by `create`).
  struct State;
  explicit Puncher(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// Sends `packet` to ips[j]:port for each port (port-major) through
// `send_on_sockets`, pausing `pace` after each datagram, until `budget`
// datagrams are out; returns the index of the first port not served to every
// IP (the number of ports when all were). Ends early, returning the index
// reached, once `stop` is requested.
boost::asio::awaitable<std::size_t> punch_send_loop(std::shared_ptr<endpoint::EndpointPool> pool,
                                                    std::vector<uint16_t> ports,
                                                    std::vector<base::Ipv4> ips, PunchPacket packet,
                                                    std::size_t budget,
                                                    std::chrono::milliseconds pace,
                                                    base::async::StopToken stop);

// One TCP attempt: connect to `target` (bind address from the Config, its
// interface, the TTL) and make the connection a pool tunnel whose first frame
// is `packet`, all within `timeout`. Failures are logged as "tcp punch
// timeout" or "tcp punch error: {}" and also returned (TimedOut with the text
// "tcp punch timeout"; a stop gives Closed "punch stopped").
boost::asio::awaitable<base::Result<void>> tcp_punch(std::chrono::milliseconds timeout,
                                                     base::SocketAddr target, Puncher puncher,
                                                     PunchPacket packet,
                                                     std::optional<uint8_t> ttl);

}  // namespace corvane::punch
