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
// - What punches put on the wire is bounded whatever the descriptions say
//   (`SendLimits`): each punch by its own limit, all punches of the handle
//   together by a rate. A datagram past either limit is not sent, and the
//   punch's remaining UDP work with it; its TCP attempts still run.
// - `punch_now` reports nothing: send failures are dropped, each TCP attempt
//   logs its own failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/stop.h"
#include "base/error.h"
#include "base/log_episodes.h"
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

// Datagrams punches may send. One send counts once per copy on the wire: a
// send from every socket of the pool (main and assistants) counts once per
// socket, so a node behind a symmetric NAT reaches the limits sooner.
struct SendLimits {
  // One punch, all its phases. Above what a cone-NAT node needs for a full
  // symmetric scan (60 + 1499 ports) plus a full LAN list (16 x 96); a
  // symmetric-NAT node, whose sends count 83 times, scans far fewer ports.
  std::size_t per_punch = 8000;
  // All punches of the handle together: a steady rate and what may be saved
  // up for a burst.
  std::size_t per_second = 10000;
  std::size_t burst = 10000;
};

class Puncher {
 public:
  struct Options {
    Timings timings;
    PeerCaps caps;
    SendLimits limits;
    // The clock of the node-wide rate; default the steady clock. Tests move
    // it by hand.
    std::function<std::chrono::steady_clock::time_point()> clock;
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
  const SendLimits& limits() const;
  std::span<const uint16_t> port_order() const;

  // The global scan of a symmetric peer alone: continues at the cursor of
  // (ips[0], port 0), sends at most `budget` datagrams (within the limits of
  // one punch), stores and returns the new cursor.
  boost::asio::awaitable<std::size_t> global_scan(std::vector<base::Ipv4> ips, PunchPacket packet,
                                                  std::size_t budget) const;
  std::optional<std::size_t> scan_cursor(const base::SocketAddr& key) const;
  void set_scan_cursor(const base::SocketAddr& key, std::size_t cursor) const;
  std::optional<uint64_t> punch_count(const base::SocketAddr& key) const;
  std::size_t scan_cursor_entries() const;

  // Warnings that every punch could repeat are logged once per episode of
  // this handle (a run of failures of one kind, ended by a success).
  base::log::FailureEpisodes& warning_episodes() const;

  // The shared state behind every copy (built by `create`).
  struct State;
  explicit Puncher(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// One TCP attempt: connect to `target` (bind address from the Config, its
// interface, the TTL) and make the connection a pool tunnel whose first frame
// is `packet`, all within `timeout`. Failures are logged as "tcp punch
// timeout" or "tcp punch error: {}" (warn once per episode of the handle,
// debug within it) and also returned (TimedOut with the text
// "tcp punch timeout"; a stop gives Closed "punch stopped").
boost::asio::awaitable<base::Result<void>> tcp_punch(std::chrono::milliseconds timeout,
                                                     base::SocketAddr target, Puncher puncher,
                                                     PunchPacket packet,
                                                     std::optional<uint8_t> ttl);

}  // namespace corvane::punch
