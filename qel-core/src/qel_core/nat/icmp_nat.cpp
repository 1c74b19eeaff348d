#include "qel_core/nat/icmp_nat.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "netstack/errors.h"
#include "netstack/icmp_endpoint.h"
#include "platform/raw_icmp.h"
#include "qel_core/nat/internal_nat.h"

namespace qel_core::nat {

namespace asio = boost::asio;
using asio::ip::icmp;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::nat::icmp_nat");
  return log;
}

constexpr size_t kBufferSize = 65536;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
const base::Ipv4 kLoopback(127, 0, 0, 1);

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// What the task's three loops share; they run on one strand.
struct IcmpNat {
  std::shared_ptr<InternalNat> nat;
  netstack::IcmpEndpoint endpoint;
  std::shared_ptr<icmp::socket> socket;
  EchoTable echoes;
  LimitEpisode episode;
  bool receiving = true;  // the socket's gate (see `gate`)
};

// The raw socket takes replies only while a peer's request is outstanding:
// otherwise every echo reply the host's own programs receive would wake
// the executor for a reply that can match nothing. The gate opens before a
// request goes out, so its reply is never missed.
void gate(IcmpNat& s) {
  const bool wanted = s.echoes.size() > 0;
  if (wanted == s.receiving) return;
  if (auto r = platform::set_receiving(s.socket->native_handle(), wanted); !r) {
    SPDLOG_LOGGER_WARN(logger(), "icmp nat: {}", std::move(r.error()).context("receive gate"));
    return;
  }
  s.receiving = wanted;
}

// Replies from the network, back into the stack.
asio::awaitable<void> from_host(IcmpNat& s) {
  std::vector<uint8_t> buf(kBufferSize);
  auto& counters = s.nat->counters();
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await s.socket->async_receive(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      SPDLOG_LOGGER_WARN(logger(), "icmp nat recv error: {}", ec.message());
      co_await base::async::sleep(s.nat->timings().error_pause);
      continue;
    }
    if (n < 20) continue;
    const size_t ihl = size_t(buf[0] & 0x0F) * 4;
    if (ihl < 20 || n < ihl) continue;
    const std::span<const uint8_t> message(buf.data() + ihl, n - ihl);
    const auto echo = parse_echo(message);
    // Only replies: on a node without a device the host's own requests to
    // its loopback would otherwise match and go back to the peer.
    if (!echo || echo->type != kEchoReply) {
      counters.icmp_dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    base::Ipv4 source = base::Ipv4::from_bytes(buf.data() + 12);
    const auto requester = s.echoes.take({source, echo->identifier, echo->sequence});
    if (!requester) continue;
    gate(s);
    if (s.nat->no_device() && source == kLoopback) {
      const auto net = s.nat->net_info();
      if (!net) continue;
      source = net->ip;
    }
    auto sent = co_await s.endpoint.send(message, source, *requester);
    if (!sent) {
      auto e = std::move(sent.error()).context("sending ICMPv4 failed");
      SPDLOG_LOGGER_WARN(logger(), "icmp nat outbound error: {}", e);
    }
  }
}

// Requests from peers, out to the network.
asio::awaitable<void> from_stack(IcmpNat& s) {
  std::vector<uint8_t> buf(kBufferSize);
  auto& counters = s.nat->counters();
  for (;;) {
    auto got = co_await s.endpoint.recv(buf);
    if (!got) {
      // The stack is gone (or the task aborted): nothing more comes.
      if (got.error().text() == netstack::errors::kStackClosed || got.error().is_os(ECANCELED)) {
        co_return;
      }
      SPDLOG_LOGGER_WARN(logger(), "icmp nat inner recv error: {}", got.error());
      co_await base::async::sleep(s.nat->timings().error_pause);
      continue;
    }
    const std::span<const uint8_t> message(buf.data(), got->length);
    const auto echo = parse_echo(message);
    if (!echo) {
      counters.icmp_dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    base::Ipv4 destination = got->dst;
    if (s.nat->no_device()) {
      const auto net = s.nat->net_info();
      if (net && destination == net->ip) destination = kLoopback;
    }
    const auto now = EchoTable::Clock::now();
    if (s.echoes.put({destination, echo->identifier, echo->sequence}, got->src, now)) {
      counters.echo_evicted.fetch_add(1, std::memory_order_relaxed);
      if (s.episode.refuse()) {
        SPDLOG_LOGGER_WARN(logger(), "icmp nat: {} echo requests outstanding, the oldest give way",
                           s.nat->limits().echo_entries);
      }
    } else if (s.echoes.size() < s.nat->limits().echo_entries) {
      s.episode.room();
    }
    gate(s);
    boost::system::error_code ec;
    co_await s.socket->async_send_to(asio::buffer(message.data(), message.size()),
                                     icmp::endpoint(asio::ip::address_v4(destination.value()), 0),
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) SPDLOG_LOGGER_WARN(logger(), "icmp nat inbound error: {}", ec.message());
  }
}

asio::awaitable<void> evict(IcmpNat& s) {
  const auto period = s.nat->timings().echo_scan;
  auto next = EchoTable::Clock::now();
  for (;;) {
    co_await base::async::sleep_until(next);
    next += period;
    const size_t n = s.echoes.evict(EchoTable::Clock::now(), s.nat->timings().echo_age);
    gate(s);
    if (n > 0) SPDLOG_LOGGER_DEBUG(logger(), "icmp nat evicted {} expired entries", n);
  }
}

}  // namespace

std::optional<Echo> parse_echo(std::span<const uint8_t> icmp) {
  if (icmp.size() < 8) return std::nullopt;
  if (icmp[0] != kEchoReply && icmp[0] != kEchoRequest) return std::nullopt;
  return Echo{icmp[0], read16(icmp.data() + 4), read16(icmp.data() + 6)};
}

size_t EchoTable::KeyHash::operator()(const EchoKey& k) const {
  const uint64_t v =
      uint64_t(k.destination.value()) << 32 | uint32_t(k.identifier) << 16 | k.sequence;
  return std::hash<uint64_t>()(v * 0x9E3779B97F4A7C15ull);
}

bool EchoTable::put(const EchoKey& key, base::Ipv4 requester, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  bool evicted = false;
  if (limit_ > 0 && entries_.size() >= limit_) {
    entries_.erase(order_.front());
    order_.pop_front();
    evicted = true;
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{requester, now, std::prev(order_.end())});
  return evicted;
}

std::optional<base::Ipv4> EchoTable::take(const EchoKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const base::Ipv4 requester = it->second.requester;
  order_.erase(it->second.order);
  entries_.erase(it);
  return requester;
}

size_t EchoTable::evict(Clock::time_point now, Clock::duration age) {
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto elapsed = now > it->second.sent ? now - it->second.sent : Clock::duration::zero();
    if (elapsed >= age) {
      order_.erase(it->second.order);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

asio::awaitable<void> icmp_nat_task(netstack::IcmpEndpoint endpoint,
                                    std::shared_ptr<InternalNat> nat) {
  auto raw = nat->take_icmp_socket();
  if (!raw) co_return;
  auto socket = std::make_shared<icmp::socket>(std::move(*raw));
  // Closed with the instance, where this task runs.
  const auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<icmp::socket> weak = socket;
  auto id = nat->host_sockets().add(ex, [weak] {
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  if (!id) co_return;
  HostSockets::Entry entry(&nat->host_sockets(), *id);
  IcmpNat state{nat, std::move(endpoint), socket, EchoTable(nat->limits().echo_entries), {}};
  gate(state);  // closed until a peer's request goes out
  using namespace asio::experimental::awaitable_operators;
  // The first loop to end (the socket closed, the stack gone) ends the others.
  co_await (from_host(state) || from_stack(state) || evict(state));
}

}  // namespace qel_core::nat
