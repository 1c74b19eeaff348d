/*
 * Runs punches towards peers. run_punch caps the peer description, bumps a per-key counter, drives
 * the UDP phases through one PunchSends, then starts every TCP attempt at once and waits for all
 * of them. Every copy of a Puncher shares one State: the shuffled port order, the bounded maps of
 * scan cursors and punch counts, the datagram rate bucket, the warning episodes and a stop source.
 * Both the instance stop token and the pool's shutdown token fire that stop source. Within a
 * punch, UDP goes to mapping addresses, then local candidates, then the cone or symmetric public
 * phase, and IPv6 comes last on a reserved share.
 */
#include "corvane/punch/puncher.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <random>

#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/channel.h"
#include "base/async/deadline.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "base/log_episodes.h"
#include "corvane/socket/socket.h"
#include "corvane/util/addr.h"

namespace corvane::punch {

namespace asio = boost::asio;
using base::SocketAddr;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("corvane_core::punch");
  return log;
}

std::mt19937_64& rng() {
  // Thread-local, so shuffles on different executor threads never share a generator or need a
  // lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Any value other than Symmetric is printed as Cone.
std::string_view nat_name(NatType t) { return t == NatType::Symmetric ? "Symmetric" : "Cone"; }

// A map that never holds more than kPunchMapLimit keys: a new key arriving at
// the limit empties it first.
template <class V>
class BoundedMap {
 public:
  // Returns a copy taken under the lock, so the caller never holds a reference into the map.
  std::optional<V> get(const SocketAddr& k) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const SocketAddr& k, V v) {
    std::lock_guard lock(mu_);
    make_room(k);
    map_[k] = v;
  }
  // Adds one to the key's value (a new key starts at 0) and returns it.
  V bump(const SocketAddr& k) {
    std::lock_guard lock(mu_);
    make_room(k);
    // operator[] value-initialises a new key to 0, so the first bump returns 1. That makes the
    // first punch to a key use TTL 1.
    return ++map_[k];
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  void make_room(const SocketAddr& k) {
    // Nothing is evicted selectively. Updating an existing key at the limit keeps every entry, but
    // the 4097th distinct key clears the map and is then its only entry.
    if (map_.size() >= kPunchMapLimit && !map_.contains(k)) map_.clear();
  }
  mutable std::mutex mu_;
  std::map<SocketAddr, V> map_;
};

std::vector<uint16_t> random_port_order() {
  std::vector<uint16_t> order(kPortOrderLen);
  // Fills 1..65535, so port 0 never appears and each other port appears exactly once.
  std::iota(order.begin(), order.end(), uint16_t(1));
  std::shuffle(order.begin(), order.end(), rng());
  return order;
}

asio::awaitable<bool> nap_for(std::chrono::milliseconds d) {
  co_await base::async::sleep(d);
  // The value gives until_stopped something to wrap, so an empty result can mean the stop won.
  co_return true;
}

// Pauses between paced datagrams; false once the stop is requested.
asio::awaitable<bool> pause(std::chrono::milliseconds pace, const base::async::StopToken& stop) {
  if (stop.stop_requested()) co_return false;
  // A stop requested earlier is still reported even when no sleep is paced.
  if (pace.count() <= 0) co_return true;
  auto nap = nap_for(pace);
  auto done = co_await base::async::until_stopped(stop, std::move(nap));
  co_return done.has_value();
}

// The handle-wide rate: a bucket of `burst` datagrams refilled at
// `per_second`, shared by every punch of the handle.
class NodeAllowance {
 public:
  struct Take {
    bool taken = false;
    bool edge = false;  // this refusal starts a shortage, or this take is the first after one
  };
  Take take(std::size_t n, const SendLimits& limits, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    // The first call fills the bucket to the full burst.
    if (!started_) {
      started_ = true;
      tokens_ = double(limits.burst);
      last_ = now;
    }
    // A clock that stands still or goes back adds nothing; last_ only moves forward. For example,
    // 0.25 s at 1000 per second adds 250 tokens, capped at burst.
    if (now > last_) {
      const double refill =
          std::chrono::duration<double>(now - last_).count() * double(limits.per_second);
      tokens_ = std::min(double(limits.burst), tokens_ + refill);
      last_ = now;
    }
    // A shortage ends once the allowance has saved up its whole burst again,
    // not at every refill that lets one more send through.
    const bool ended = short_ && tokens_ >= double(limits.burst);
    if (ended) short_ = false;
    // A refusal takes no tokens. Its edge is true only for the first refusal of a shortage,
    // because exchange returns the previous short_. For example, with burst 100 and 50 per second,
    // the take one second after draining succeeds without an edge, and the take after two seconds,
    // once the bucket is full, carries the edge.
    if (tokens_ < double(n)) return {false, !std::exchange(short_, true)};
    tokens_ -= double(n);
    return {true, ended};
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  bool short_ = false;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

// Held through shared_ptr by every handle copy and every running punch, so it outlives the last
// punch still using it.
struct Puncher::State {
  std::shared_ptr<endpoint::EndpointPool> pool;
  socket::Config config;
  Timings timings;
  PeerCaps caps;
  SendLimits limits;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::vector<uint16_t> port_order;
  base::async::StopSource stop;
  std::optional<base::async::StopCallback> on_instance_stop;
  std::optional<base::async::StopCallback> on_pool_shutdown;
  BoundedMap<std::size_t> scan_cursors;
  BoundedMap<uint64_t> punch_counts;
  NodeAllowance allowance;
  // Warnings that any number of punches could repeat come once per episode.
  base::log::FailureEpisodes episodes;
};

namespace {

using StatePtr = std::shared_ptr<Puncher::State>;

// Keys into the shared FailureEpisodes. Each names a warning that repeats across punches and is
// logged once per episode.
constexpr std::string_view kRateEpisode = "rate";
constexpr std::string_view kConeEpisode = "cone without public address";
constexpr std::string_view kSymmetricEpisode = "symmetric without public address";
constexpr std::string_view kTcpTimeoutEpisode = "tcp punch timeout";
constexpr std::string_view kTcpErrorEpisode = "tcp punch error";

// The datagrams of one punch. Each send goes out only while the punch's own
// limit and the handle's rate both have room for all its copies. Once the
// rate refuses, the punch sends nothing more; once its own limit is reached,
// only what was held back for a later phase still goes.
class PunchSends {
 public:
  PunchSends(StatePtr st, PunchPacket packet)
      : st_(std::move(st)), packet_(std::move(packet)), left_(st_->limits.per_punch) {}

  // One copy from every socket of the pool (`send_on_sockets`).
  bool on_sockets(const SocketAddr& to) {
    // An IPv4 target is charged 1 + the number of assistant sockets; for example, 3 assistants
    // cost 4 against both limits. An IPv6 target is charged 1.
    if (!take(copies(to))) return false;
    st_->pool->send_on_sockets(*packet_, to);
    return true;
  }
  // One copy from the main socket.
  bool on_main(const SocketAddr& to) {
    if (!take(1)) return false;
    (void)st_->pool->send_on_main_socket(*packet_, to);
    return true;
  }
  // Keeps `n` datagrams of the punch's own limit for a later phase.
  void hold_back(std::size_t n) { held_ = std::min(n, left_); }
  void release_held() { held_ = 0; }
  bool stopped() const { return stopped_; }
  const PunchPacket& packet() const { return packet_; }

 private:
  std::size_t copies(const SocketAddr& to) const {
    if (to.address().is_v6()) return 1;
    return 1 + st_->pool->assistant_socket_count();
  }

  bool take(std::size_t n) {
    if (stopped_) return false;
    // Refused once a send would cut into the reserve. full_ only silences the log, so after
    // release_held, or for smaller sends, takes can pass again.
    if (n + held_ > left_) {
      if (!full_)
        SPDLOG_LOGGER_DEBUG(logger(), "punch reached its limit of {} datagrams",
                            st_->limits.per_punch);
      full_ = true;
      return false;
    }
    // The rate bucket is consulted only after the per-punch check, so a send refused by the
    // punch's own limit never spends shared tokens.
    const auto t = st_->allowance.take(n, st_->limits, st_->clock());
    if (!t.taken) {
      // A rate refusal latches stopped_, so this punch sends nothing more even after the bucket
      // refills.
      stopped_ = true;
      if (t.edge && st_->episodes.failed(kRateEpisode))
        SPDLOG_LOGGER_WARN(logger(),
                           "punches reached the limit of {} datagrams per second; the rest of "
                           "their datagrams are not sent",
                           st_->limits.per_second);
      return false;
    }
    if (t.edge && st_->episodes.recovered(kRateEpisode))
      SPDLOG_LOGGER_INFO(logger(), "punch datagrams are within the rate limit again");
    left_ -= n;
    return true;
  }

  StatePtr st_;
  PunchPacket packet_;
  std::size_t left_;
  std::size_t held_ = 0;
  bool full_ = false;
  bool stopped_ = false;
};

using Sends = std::shared_ptr<PunchSends>;

// Sends to ips[j]:port for each port (port-major), pausing `pace` after each
// datagram, until `budget` datagrams are out or the punch may send no more;
// returns the index of the first port not served to every IP (the number of
// ports when all were). Ends early, returning the index reached, once `stop`
// is requested.
asio::awaitable<std::size_t> punch_send_loop(Sends sends, std::vector<uint16_t> ports,
                                             std::vector<base::Ipv4> ips, std::size_t budget,
                                             std::chrono::milliseconds pace,
                                             base::async::StopToken stop) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    for (std::size_t j = 0; j < ips.size(); ++j) {
      // The budget counts on_sockets calls, not copies. For example, with 2 IPs and budget 3, port
      // 0 reaches both IPs and port 1 reaches only the first, so the loop returns 1 and port 1
      // counts as not served.
      if (sent == budget || stop.stop_requested()) co_return i;
      if (!sends->on_sockets(base::to_socket_addr(ips[j], ports[i]))) co_return i;
      ++sent;
      // A stop during the pause reports the ports served so far.
      if (!co_await pause(pace, stop)) co_return j + 1 == ips.size() ? i + 1 : i;
    }
  }
  co_return ports.size();
}

asio::awaitable<std::size_t> scan(StatePtr st, std::vector<base::Ipv4> ips, Sends sends,
                                  std::size_t budget) {
  if (ips.empty()) co_return 0;
  // Cursors are keyed by the first public IP with port 0, so peers sharing that IP continue one
  // scan.
  const SocketAddr key = base::to_socket_addr(ips.front(), 0);
  const std::size_t len = st->port_order.size();
  // Clamped because set_scan_cursor stores any value.
  const std::size_t cursor = std::min(st->scan_cursors.get(key).value_or(0), len);
  const std::size_t end = scan_end(cursor, budget, len);
  SPDLOG_LOGGER_DEBUG(logger(), "punch_symmetric phase 2: global scan {} ports (range [{}, {}))",
                      end - cursor, cursor, end);
  std::vector<uint16_t> ports(st->port_order.begin() + std::ptrdiff_t(cursor),
                              st->port_order.begin() + std::ptrdiff_t(end));
  // With k IPs only about budget/k ports of the window are served. For example, budget 1200 with 2
  // IPs advances the cursor by 600.
  auto loop = punch_send_loop(std::move(sends), std::move(ports), ips, budget,
                              st->timings.send_pace, st->stop.token());
  const std::size_t sent = co_await std::move(loop);
  const std::size_t next = next_cursor(cursor, sent, len);
  st->scan_cursors.put(key, next);
  co_return next;
}

asio::awaitable<void> punch_symmetric(StatePtr st, const PeerNat& peer, Sends sends) {
  std::uniform_int_distribution<std::size_t> spread(0, kScanBudgetSpread - 1);
  // The budget is between 1200 and 1499 datagrams.
  const std::size_t budget = kScanBudgetBase + spread(rng());
  const std::vector<base::Ipv4> ips = peer.public_ips;
  const std::size_t w = half_width(peer.public_port_range);
  const std::vector<uint16_t> known = known_ports(peer);
  std::vector<uint16_t> predicted = predicted_ports(known, w);
  // Shuffled so the 60 sends fall at random across the whole window rather than on its lowest
  // ports.
  std::shuffle(predicted.begin(), predicted.end(), rng());
  const std::size_t n = std::min(kPredictedSendLimit, predicted.size());
  if (n > 0) {
    SPDLOG_LOGGER_DEBUG(logger(),
                        "punch_symmetric phase 1: sending to {} predicted ports (known_ports={}, "
                        "relay_ports={}, stun_ports={}, range=±{}, ips={})",
                        n, known, peer.public_udp_ports, peer.stun_mapped_ports, w, ips);
    predicted.resize(n);
    // The budget is n datagrams, not n ports, so with 2 public IPs only 30 predicted ports are
    // covered.
    auto loop = punch_send_loop(sends, std::move(predicted), ips, n, st->timings.send_pace,
                                st->stop.token());
    (void)co_await std::move(loop);
  }
  // A rate stop or a stop request skips the scan, and the scan cursor is left untouched.
  if (st->stop.stop_requested() || sends->stopped()) co_return;
  auto global = scan(st, ips, sends, budget);
  (void)co_await std::move(global);
}

// A warning about the peers' descriptions, once per episode: a run of peers
// without public addresses (every punch of a stranger, say) logs it once.
void warn_once(const StatePtr& st, std::string_view episode, std::string_view text) {
  // Logs a warning when episodes.failed returns true for this episode, and at debug level
  // otherwise. The recovered calls after a successful check end the episode.
  if (st->episodes.failed(episode))
    SPDLOG_LOGGER_WARN(logger(), "{}", text);
  else
    SPDLOG_LOGGER_DEBUG(logger(), "{}", text);
}

void punch_cone(const StatePtr& st, const PeerNat& peer, PunchSends& sends) {
  const auto candidates = public_udp_candidates(peer);
  if (candidates.empty()) {
    warn_once(st, kConeEpisode,
              "punch_udp: Cone NAT peer has no public addresses — NatObserve may not "
              "have completed, cannot punch");
    return;
  }
  // Having a candidate ends the "no public address" episode, whether or not the sends below go
  // out.
  st->episodes.recovered(kConeEpisode);
  for (const auto& c : candidates) {
    if (st->stop.stop_requested()) return;
    SPDLOG_LOGGER_DEBUG(logger(), "punch_cone: sending to {}", c);
    // One refusal ends the cone phase; the remaining candidates would be refused by the same
    // limits.
    if (!sends.on_sockets(c)) return;
  }
}

asio::awaitable<void> punch_udp(StatePtr st, Sends sends, const PeerNat& peer,
                                const PunchModel& model, uint64_t count) {
  SPDLOG_LOGGER_DEBUG(
      logger(),
      "punch_udp count={} nat={} public_ips={} public_ports={} stun_ports={} port_range={}", count,
      nat_name(peer.nat_type), peer.public_ips, peer.public_udp_ports, peer.stun_mapped_ports,
      peer.public_port_range);
  const bool udp4 = model.allows(PunchPolicy::IPv4Udp);
  const bool udp6 = model.allows(PunchPolicy::IPv6Udp);
  const auto& stop = st->stop;
  // The IPv6 sends come last but are few and often the path that works:
  // the earlier phases leave room for them.
  const bool ipv6 = udp6 && peer.ipv6.has_value();
  // The reserve equals the number of IPv6 sends below, since each IPv6 target is charged 1.
  if (ipv6) sends->hold_back(peer.local_udp_ports.size());
  for (const auto& a : peer.mapping_udp_addr) {
    if (stop.stop_requested() || sends->stopped()) co_return;
    // Results are ignored here, but a rate refusal sets stopped(), which the check above sees on
    // the next address.
    if (a.address().is_v6() ? udp6 : udp4) (void)sends->on_main(a);
  }
  if (udp4) {
    for (const auto& c : local_udp_candidates(peer)) {
      if (stop.stop_requested()) co_return;
      // break rather than return, so the public phase still runs under the same limits.
      if (!sends->on_main(c)) break;
    }
    if (peer.nat_type == NatType::Symmetric) {
      if (peer.public_ips.empty()) {
        warn_once(st, kSymmetricEpisode,
                  "punch_udp: Symmetric NAT peer has no public IPs — NatObserve may not "
                  "have completed, cannot punch");
        // Returning here also skips the IPv6 phase.
        co_return;
      }
      st->episodes.recovered(kSymmetricEpisode);
      auto sym = punch_symmetric(st, peer, sends);
      co_await std::move(sym);
    } else {
      punch_cone(st, peer, *sends);
    }
  }
  // Released before the IPv6 phase so it can use the reserve. When udp4 is off, nothing is
  // reserved away from it.
  sends->release_held();
  if (ipv6 && !stop.stop_requested()) {
    for (uint16_t port : peer.local_udp_ports) {
      const SocketAddr to(*peer.ipv6, port);
      SPDLOG_LOGGER_DEBUG(logger(), "punch_udp ipv6: sending to {}", to);
      if (!sends->on_sockets(to)) break;
    }
  }
}

asio::awaitable<void> run_punch(StatePtr st, PunchPacket packet, PeerNat raw, PunchModel model) {
  if (st->stop.stop_requested() || !packet) co_return;
  // The description is capped once, and everything after this line, including the TCP targets,
  // reads the capped copy.
  const PeerNat peer = cap_peer_nat(std::move(raw), st->caps);
  const SocketAddr key = punch_key(peer);
  SPDLOG_LOGGER_DEBUG(logger(), "punch_now -> {} (nat={}, model={})", key, nat_name(peer.nat_type),
                      model);
  if (!model.allows_any()) {
    SPDLOG_LOGGER_DEBUG(logger(), "punch to {} skipped: no punch kind allowed", key);
    co_return;
  }
  // Counted only after the model check, so skipped punches never raise the TTL.
  const uint64_t count = st->punch_counts.bump(key);
  // A fresh PunchSends per punch makes per_punch a per-call limit, while the rate bucket stays
  // shared.
  auto udp = punch_udp(st, std::make_shared<PunchSends>(st, packet), peer, model, count);
  co_await std::move(udp);

  const auto targets =
      tcp_targets(peer, model, st->timings.tcp_timeout, st->timings.tcp_local_timeout);
  if (targets.empty() || st->stop.stop_requested()) co_return;
  const Puncher handle(st);
  // Capacity equals the number of attempts, so each completion's try_send finds room.
  auto [done_tx, done_rx] = base::async::channel<int>(targets.size());
  const auto ttl = punch_ttl(count);
  for (const auto& t : targets) {
    auto attempt = tcp_punch(t.timeout, t.addr, handle, packet, ttl);
    // All attempts run concurrently on the pool's executor. Each signals the channel once when it
    // ends, whatever its result.
    asio::co_spawn(st->pool->executor(), std::move(attempt),
                   [tx = done_tx](std::exception_ptr e, base::Result<void>) mutable {
                     // The attempt logged its own failure; only a throw is news.
                     if (e) SPDLOG_LOGGER_WARN(logger(), "tcp punch task ended by an exception");
                     (void)tx.try_send(0);
                   });
  }
  // Waits for every attempt. A falsy receive result ends the wait early.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto next = done_rx.receive();
    if (!co_await std::move(next)) break;
  }
}

}  // namespace

Puncher Puncher::create(std::shared_ptr<endpoint::EndpointPool> pool, socket::Config config,
                        base::async::StopToken stop) {
  return create(std::move(pool), std::move(config), std::move(stop), Options{});
}

Puncher Puncher::create(std::shared_ptr<endpoint::EndpointPool> pool, socket::Config config,
                        base::async::StopToken stop, Options options) {
  auto st = std::make_shared<State>();
  st->pool = std::move(pool);
  st->config = std::move(config);
  st->timings = options.timings;
  st->caps = options.caps;
  st->limits = options.limits;
  // An injected clock replaces steady_clock and drives the rate bucket.
  st->clock = options.clock ? std::move(options.clock)
                            : std::function([] { return std::chrono::steady_clock::now(); });
  // A given order is used as it stands; otherwise each handle gets its own shuffle.
  st->port_order = options.port_order.empty() ? random_port_order() : std::move(options.port_order);
  // The stop of the instance or of the pool ends every punch of this handle.
  // The callbacks hold only the stop source, never the state.
  auto src = st->stop;
  // State owns these callbacks, so capturing the state would keep it alive in a cycle.
  st->on_instance_stop.emplace(stop, [src] { src.request_stop(); });
  if (st->pool)
    st->on_pool_shutdown.emplace(st->pool->shutdown_token(), [src] { src.request_stop(); });
  return Puncher(std::move(st));
}

asio::awaitable<void> Puncher::punch_now(PunchPacket packet, PeerNat peer, PunchModel model) const {
  // The caller awaits the punch inline; spawn_punch instead detaches it on the pool's executor and
  // logs its failure.
  return run_punch(st_, std::move(packet), std::move(peer), std::move(model));
}

void Puncher::spawn_punch(PunchPacket packet, PeerNat peer, PunchModel model) const {
  base::async::spawn_logged(st_->pool->executor(),
                            run_punch(st_, std::move(packet), std::move(peer), std::move(model)),
                            logger(), "punch");
}

// Every copy shares State, so stopping one handle stops the punches of all of them.
void Puncher::stop() const { st_->stop.request_stop(); }
base::async::StopToken Puncher::stop_token() const { return st_->stop.token(); }
bool Puncher::stopped() const { return st_->stop.stop_requested(); }
const std::shared_ptr<endpoint::EndpointPool>& Puncher::pool() const { return st_->pool; }
const socket::Config& Puncher::config() const { return st_->config; }
const Timings& Puncher::timings() const { return st_->timings; }
const PeerCaps& Puncher::caps() const { return st_->caps; }
const SendLimits& Puncher::limits() const { return st_->limits; }
std::span<const uint16_t> Puncher::port_order() const { return st_->port_order; }

asio::awaitable<std::size_t> Puncher::global_scan(std::vector<base::Ipv4> ips, PunchPacket packet,
                                                  std::size_t budget) const {
  // A fresh PunchSends gives this scan its own per-punch limit, while it still draws on the shared
  // rate bucket. The result is the next cursor.
  return scan(st_, std::move(ips), std::make_shared<PunchSends>(st_, std::move(packet)), budget);
}

std::optional<std::size_t> Puncher::scan_cursor(const SocketAddr& key) const {
  return st_->scan_cursors.get(key);
}
void Puncher::set_scan_cursor(const SocketAddr& key, std::size_t cursor) const {
  // Stored unchecked; scan clamps an out-of-range cursor to the order's length.
  st_->scan_cursors.put(key, cursor);
}
std::optional<uint64_t> Puncher::punch_count(const SocketAddr& key) const {
  return st_->punch_counts.get(key);
}
std::size_t Puncher::scan_cursor_entries() const { return st_->scan_cursors.size(); }
base::log::FailureEpisodes& Puncher::warning_episodes() const { return st_->episodes; }

namespace {

asio::awaitable<base::Result<void>> tcp_attempt(SocketAddr target, Puncher puncher,
                                                PunchPacket packet, std::optional<uint8_t> ttl) {
  // The bind address comes from the config and depends on the target's family.
  auto bind = socket::tcp_bind_addr(puncher.config(), target.address().is_v6());
  if (!bind) co_return std::unexpected(bind.error());
  auto connect = socket::connect_tcp(target, *bind, puncher.config().interface_index, ttl);
  auto stream = co_await std::move(connect);
  if (!stream) co_return std::unexpected(stream.error());
  std::optional<endpoint::Payload> first;
  // Without a packet, the tunnel opens with no first payload.
  if (packet) first = codec::payload_of(*packet);
  auto tunnel = puncher.pool()->connect_tcp_tunnel(std::move(*stream), target, std::move(first));
  co_return co_await std::move(tunnel);
}

}  // namespace

asio::awaitable<base::Result<void>> tcp_punch(std::chrono::milliseconds timeout, SocketAddr target,
                                              Puncher puncher, PunchPacket packet,
                                              std::optional<uint8_t> ttl) {
  const auto token = puncher.stop_token();
  auto attempt = tcp_attempt(target, puncher, std::move(packet), ttl);
  // The deadline sits inside the stop race. An empty outer result means stopped, an empty inner
  // result means timeout and an error inside means the attempt failed.
  auto limited = base::async::with_deadline(timeout, std::move(attempt));
  auto raced = base::async::until_stopped(token, std::move(limited));
  auto r = co_await std::move(raced);
  if (!r) {
    SPDLOG_LOGGER_DEBUG(logger(), "tcp punch to {} stopped", target);
    co_return base::fail(base::ErrorKind::Closed, "punch stopped");
  }
  auto& episodes = puncher.warning_episodes();
  if (!*r) {
    if (episodes.failed(kTcpTimeoutEpisode))
      SPDLOG_LOGGER_WARN(logger(), "tcp punch timeout");
    else
      SPDLOG_LOGGER_DEBUG(logger(), "tcp punch timeout");
    co_return base::fail(base::ErrorKind::TimedOut, "tcp punch timeout");
  }
  if (!**r) {
    if (episodes.failed(kTcpErrorEpisode))
      SPDLOG_LOGGER_WARN(logger(), "tcp punch error: {}", (**r).error().full());
    else
      SPDLOG_LOGGER_DEBUG(logger(), "tcp punch error: {}", (**r).error().full());
    co_return std::unexpected((**r).error());
  }
  // A success ends both TCP warning episodes, so the next failure of either kind warns again.
  episodes.recovered(kTcpTimeoutEpisode);
  episodes.recovered(kTcpErrorEpisode);
  co_return base::Result<void>();
}

}  // namespace corvane::punch
