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
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

std::string_view nat_name(NatType t) { return t == NatType::Symmetric ? "Symmetric" : "Cone"; }

// A map that never holds more than kPunchMapLimit keys: a new key arriving at
// the limit empties it first.
template <class V>
class BoundedMap {
 public:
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
    return ++map_[k];
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  void make_room(const SocketAddr& k) {
    if (map_.size() >= kPunchMapLimit && !map_.contains(k)) map_.clear();
  }
  mutable std::mutex mu_;
  std::map<SocketAddr, V> map_;
};

std::vector<uint16_t> random_port_order() {
  std::vector<uint16_t> order(kPortOrderLen);
  std::iota(order.begin(), order.end(), uint16_t(1));
  std::shuffle(order.begin(), order.end(), rng());
  return order;
}

asio::awaitable<bool> nap_for(std::chrono::milliseconds d) {
  co_await base::async::sleep(d);
  co_return true;
}

// Pauses between paced datagrams; false once the stop is requested.
asio::awaitable<bool> pause(std::chrono::milliseconds pace, const base::async::StopToken& stop) {
  if (stop.stop_requested()) co_return false;
  if (pace.count() <= 0) co_return true;
  auto nap = nap_for(pace);
  auto done = co_await base::async::until_stopped(stop, std::move(nap));
  co_return done.has_value();
}

}  // namespace

struct Puncher::State {
  std::shared_ptr<endpoint::EndpointPool> pool;
  socket::Config config;
  Timings timings;
  PeerCaps caps;
  std::vector<uint16_t> port_order;
  base::async::StopSource stop;
  std::optional<base::async::StopCallback> on_instance_stop;
  std::optional<base::async::StopCallback> on_pool_shutdown;
  BoundedMap<std::size_t> scan_cursors;
  BoundedMap<uint64_t> punch_counts;
};

namespace {

using StatePtr = std::shared_ptr<Puncher::State>;

asio::awaitable<std::size_t> scan(StatePtr st, std::vector<base::Ipv4> ips, PunchPacket packet,
                                  std::size_t budget) {
  if (ips.empty()) co_return 0;
  const SocketAddr key = base::to_socket_addr(ips.front(), 0);
  const std::size_t len = st->port_order.size();
  const std::size_t cursor = std::min(st->scan_cursors.get(key).value_or(0), len);
  const std::size_t end = scan_end(cursor, budget, len);
  SPDLOG_LOGGER_DEBUG(logger(), "punch_symmetric phase 2: global scan {} ports (range [{}, {}))",
                      end - cursor, cursor, end);
  std::vector<uint16_t> ports(st->port_order.begin() + std::ptrdiff_t(cursor),
                              st->port_order.begin() + std::ptrdiff_t(end));
  auto loop = punch_send_loop(st->pool, std::move(ports), ips, packet, budget,
                              st->timings.send_pace, st->stop.token());
  const std::size_t sent = co_await std::move(loop);
  const std::size_t next = next_cursor(cursor, sent, len);
  st->scan_cursors.put(key, next);
  co_return next;
}

asio::awaitable<void> punch_symmetric(StatePtr st, const PeerNat& peer, PunchPacket packet) {
  std::uniform_int_distribution<std::size_t> spread(0, kScanBudgetSpread - 1);
  const std::size_t budget = kScanBudgetBase + spread(rng());
  const std::vector<base::Ipv4> ips = peer.public_ips;
  const std::size_t w = half_width(peer.public_port_range);
  const std::vector<uint16_t> known = known_ports(peer);
  std::vector<uint16_t> predicted = predicted_ports(known, w);
  std::shuffle(predicted.begin(), predicted.end(), rng());
  const std::size_t n = std::min(kPredictedSendLimit, predicted.size());
  if (n > 0) {
    SPDLOG_LOGGER_DEBUG(logger(),
                        "punch_symmetric phase 1: sending to {} predicted ports (known_ports={}, "
                        "relay_ports={}, stun_ports={}, range=±{}, ips={})",
                        n, known, peer.public_udp_ports, peer.stun_mapped_ports, w, ips);
    predicted.resize(n);
    auto loop = punch_send_loop(st->pool, std::move(predicted), ips, packet, n,
                                st->timings.send_pace, st->stop.token());
    (void)co_await std::move(loop);
  }
  if (st->stop.stop_requested()) co_return;
  auto global = scan(st, ips, packet, budget);
  (void)co_await std::move(global);
}

void punch_cone(const StatePtr& st, const PeerNat& peer, const PunchPacket& packet) {
  const auto candidates = public_udp_candidates(peer);
  if (candidates.empty()) {
    SPDLOG_LOGGER_WARN(logger(),
                       "punch_udp: Cone NAT peer has no public addresses — NatObserve may not "
                       "have completed, cannot punch");
    return;
  }
  for (const auto& c : candidates) {
    if (st->stop.stop_requested()) return;
    SPDLOG_LOGGER_DEBUG(logger(), "punch_cone: sending to {}", c);
    st->pool->send_on_sockets(*packet, c);
  }
}

asio::awaitable<void> punch_udp(StatePtr st, PunchPacket packet, const PeerNat& peer,
                                const PunchModel& model, uint64_t count) {
  SPDLOG_LOGGER_DEBUG(
      logger(),
      "punch_udp count={} nat={} public_ips={} public_ports={} stun_ports={} port_range={}", count,
      nat_name(peer.nat_type), peer.public_ips, peer.public_udp_ports, peer.stun_mapped_ports,
      peer.public_port_range);
  const bool udp4 = model.allows(PunchPolicy::IPv4Udp);
  const bool udp6 = model.allows(PunchPolicy::IPv6Udp);
  const auto& stop = st->stop;
  for (const auto& a : peer.mapping_udp_addr) {
    if (stop.stop_requested()) co_return;
    if (a.address().is_v6() ? udp6 : udp4) (void)st->pool->send_on_main_socket(*packet, a);
  }
  if (udp4) {
    for (const auto& c : local_udp_candidates(peer)) {
      if (stop.stop_requested()) co_return;
      (void)st->pool->send_on_main_socket(*packet, c);
    }
    if (peer.nat_type == NatType::Symmetric) {
      if (peer.public_ips.empty()) {
        SPDLOG_LOGGER_WARN(logger(),
                           "punch_udp: Symmetric NAT peer has no public IPs — NatObserve may not "
                           "have completed, cannot punch");
        co_return;
      }
      auto sym = punch_symmetric(st, peer, packet);
      co_await std::move(sym);
    } else {
      punch_cone(st, peer, packet);
    }
  }
  if (udp6 && peer.ipv6 && !stop.stop_requested()) {
    for (uint16_t port : peer.local_udp_ports) {
      const SocketAddr to(*peer.ipv6, port);
      SPDLOG_LOGGER_DEBUG(logger(), "punch_udp ipv6: sending to {}", to);
      st->pool->send_on_sockets(*packet, to);
    }
  }
}

asio::awaitable<void> run_punch(StatePtr st, PunchPacket packet, PeerNat raw, PunchModel model) {
  if (st->stop.stop_requested() || !packet) co_return;
  const PeerNat peer = cap_peer_nat(std::move(raw), st->caps);
  const SocketAddr key = punch_key(peer);
  SPDLOG_LOGGER_DEBUG(logger(), "punch_now -> {} (nat={}, model={})", key, nat_name(peer.nat_type),
                      model);
  if (!model.allows_any()) {
    SPDLOG_LOGGER_DEBUG(logger(), "punch to {} skipped: no punch kind allowed", key);
    co_return;
  }
  const uint64_t count = st->punch_counts.bump(key);
  auto udp = punch_udp(st, packet, peer, model, count);
  co_await std::move(udp);

  const auto targets =
      tcp_targets(peer, model, st->timings.tcp_timeout, st->timings.tcp_local_timeout);
  if (targets.empty() || st->stop.stop_requested()) co_return;
  const Puncher handle(st);
  auto [done_tx, done_rx] = base::async::channel<int>(targets.size());
  const auto ttl = punch_ttl(count);
  for (const auto& t : targets) {
    auto attempt = tcp_punch(t.timeout, t.addr, handle, packet, ttl);
    asio::co_spawn(st->pool->executor(), std::move(attempt),
                   [tx = done_tx](std::exception_ptr e, base::Result<void>) mutable {
                     // The attempt logged its own failure; only a throw is news.
                     if (e) SPDLOG_LOGGER_WARN(logger(), "tcp punch task ended by an exception");
                     (void)tx.try_send(0);
                   });
  }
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
  st->port_order = options.port_order.empty() ? random_port_order() : std::move(options.port_order);
  // The stop of the instance or of the pool ends every punch of this handle.
  // The callbacks hold only the stop source, never the state.
  auto src = st->stop;
  st->on_instance_stop.emplace(stop, [src] { src.request_stop(); });
  if (st->pool)
    st->on_pool_shutdown.emplace(st->pool->shutdown_token(), [src] { src.request_stop(); });
  return Puncher(std::move(st));
}

asio::awaitable<void> Puncher::punch_now(PunchPacket packet, PeerNat peer, PunchModel model) const {
  return run_punch(st_, std::move(packet), std::move(peer), std::move(model));
}

void Puncher::spawn_punch(PunchPacket packet, PeerNat peer, PunchModel model) const {
  base::async::spawn_logged(st_->pool->executor(),
                            run_punch(st_, std::move(packet), std::move(peer), std::move(model)),
                            logger(), "punch");
}

void Puncher::stop() const { st_->stop.request_stop(); }
base::async::StopToken Puncher::stop_token() const { return st_->stop.token(); }
bool Puncher::stopped() const { return st_->stop.stop_requested(); }
const std::shared_ptr<endpoint::EndpointPool>& Puncher::pool() const { return st_->pool; }
const socket::Config& Puncher::config() const { return st_->config; }
const Timings& Puncher::timings() const { return st_->timings; }
const PeerCaps& Puncher::caps() const { return st_->caps; }
std::span<const uint16_t> Puncher::port_order() const { return st_->port_order; }

asio::awaitable<std::size_t> Puncher::global_scan(std::vector<base::Ipv4> ips, PunchPacket packet,
                                                  std::size_t budget) const {
  return scan(st_, std::move(ips), std::move(packet), budget);
}

std::optional<std::size_t> Puncher::scan_cursor(const SocketAddr& key) const {
  return st_->scan_cursors.get(key);
}
void Puncher::set_scan_cursor(const SocketAddr& key, std::size_t cursor) const {
  st_->scan_cursors.put(key, cursor);
}
std::optional<uint64_t> Puncher::punch_count(const SocketAddr& key) const {
  return st_->punch_counts.get(key);
}
std::size_t Puncher::scan_cursor_entries() const { return st_->scan_cursors.size(); }

asio::awaitable<std::size_t> punch_send_loop(std::shared_ptr<endpoint::EndpointPool> pool,
                                             std::vector<uint16_t> ports,
                                             std::vector<base::Ipv4> ips, PunchPacket packet,
                                             std::size_t budget, std::chrono::milliseconds pace,
                                             base::async::StopToken stop) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    for (std::size_t j = 0; j < ips.size(); ++j) {
      if (sent == budget || stop.stop_requested()) co_return i;
      pool->send_on_sockets(*packet, base::to_socket_addr(ips[j], ports[i]));
      ++sent;
      // A stop during the pause reports the ports served so far.
      if (!co_await pause(pace, stop)) co_return j + 1 == ips.size() ? i + 1 : i;
    }
  }
  co_return ports.size();
}

namespace {

asio::awaitable<base::Result<void>> tcp_attempt(SocketAddr target, Puncher puncher,
                                                PunchPacket packet, std::optional<uint8_t> ttl) {
  auto bind = socket::tcp_bind_addr(puncher.config(), target.address().is_v6());
  if (!bind) co_return std::unexpected(bind.error());
  auto connect = socket::connect_tcp(target, *bind, puncher.config().interface_index, ttl);
  auto stream = co_await std::move(connect);
  if (!stream) co_return std::unexpected(stream.error());
  std::optional<endpoint::Payload> first;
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
  auto limited = base::async::with_deadline(timeout, std::move(attempt));
  auto raced = base::async::until_stopped(token, std::move(limited));
  auto r = co_await std::move(raced);
  if (!r) {
    SPDLOG_LOGGER_DEBUG(logger(), "tcp punch to {} stopped", target);
    co_return base::fail(base::ErrorKind::Closed, "punch stopped");
  }
  if (!*r) {
    SPDLOG_LOGGER_WARN(logger(), "tcp punch timeout");
    co_return base::fail(base::ErrorKind::TimedOut, "tcp punch timeout");
  }
  if (!**r) {
    SPDLOG_LOGGER_WARN(logger(), "tcp punch error: {}", (**r).error().full());
    co_return std::unexpected((**r).error());
  }
  co_return base::Result<void>();
}

}  // namespace corvane::punch
