// The TCP public address test: STUN over TCP from the P2P TCP listener's own
// port, so that the NAT's mapping for that port becomes known and stays.

#include <sys/socket.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/async/deadline.h"
#include "base/log.h"
#include "corvane/socket/socket.h"
#include "corvane/stun/message.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/transport/nat_test.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace asio = boost::asio;
using base::SocketAddr;

namespace {

// Built on the first call and shared afterwards; a function-local static is initialised once even
// when several threads reach it together.
const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::tunnel_core::p2p::transport::nat_test");
  return log;
}

using Request = std::array<uint8_t, 28>;

// Reads exactly `buf.size()` bytes within `limit`.
asio::awaitable<base::Result<void>> read_exact(asio::ip::tcp::socket& s, std::span<uint8_t> buf,
                                               std::chrono::milliseconds limit) {
  // The read completes only when the whole span is filled or the stream fails, so a short read
  // never comes back as success.
  auto reading = asio::async_read(s, asio::buffer(buf.data(), buf.size()),
                                  asio::as_tuple(asio::use_awaitable));
  auto got = co_await base::async::with_deadline(limit, std::move(reading));
  // An empty result means the deadline fired first; otherwise the tuple carries the error code and
  // the byte count.
  if (!got) co_return base::fail(base::ErrorKind::TimedOut, "deadline has elapsed");
  auto [ec, n] = *got;
  // End of stream before the span is full is reported as Closed, separately from other socket
  // errors.
  if (ec == asio::error::eof) co_return base::fail(base::ErrorKind::Closed, "early eof");
  if (ec) co_return base::fail(base::Error::from_code(ec));
  co_return base::Result<void>();
}

// Writes the whole request within `limit`: nothing on time-out, else the error code.
asio::awaitable<std::optional<boost::system::error_code>> write_request(
    asio::ip::tcp::socket& s, const Request& request, std::chrono::milliseconds limit) {
  // async_write sends all 28 bytes of the request or stops on an error.
  auto writing = asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  auto got = co_await base::async::with_deadline(limit, std::move(writing));
  if (!got) co_return std::nullopt;
  auto [ec, n] = *got;
  // A write that reports no error but moved nothing becomes broken_pipe, so callers only have to
  // test the error code.
  if (!ec && n == 0) ec = asio::error::broken_pipe;
  co_return ec;
}

// One generator per thread, seeded from the STUN library's per-thread random source; it drives
// both the server shuffle and the keep-alive jitter.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{corvane::stun::thread_random_u64()};
  return g;
}

// Up to `wanted` targets: each entry's first IPv4 address not chosen yet.
asio::awaitable<std::vector<TcpStunTarget>> choose_targets(std::vector<std::string> servers,
                                                           std::size_t wanted) {
  // Shuffling spreads attempts over the configured servers instead of always taking the first ones
  // in the list.
  std::shuffle(servers.begin(), servers.end(), rng());
  std::vector<TcpStunTarget> out;
  for (const auto& server : servers) {
    if (out.size() >= wanted) break;
    auto resolving = corvane::stun::resolve_server(server);
    auto addrs = co_await std::move(resolving);
    if (!addrs) {
      SPDLOG_LOGGER_DEBUG(logger(), "lookup_host failed {} {}", server, addrs.error().full());
      continue;
    }
    for (const auto& a : *addrs) {
      if (!a.address().is_v4()) continue;
      // An address already taken through another server is skipped: both queries leave from the
      // same local port, so two connections to one address would share one TCP four-tuple and
      // would give no second view of the mapping.
      if (std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.addr == a; })) continue;
      out.push_back(TcpStunTarget{server, a});
      // Only the first fresh IPv4 address of each server is used, so every target comes from a
      // different list entry.
      break;
    }
  }
  co_return out;
}

using QueryResult = base::Result<TcpStunAnswer>;

// The queries of one attempt, side by side; results in target order.
asio::awaitable<std::vector<QueryResult>> query_all(std::vector<TcpStunTarget> targets,
                                                    base::Ipv4 local, uint16_t port,
                                                    std::optional<uint32_t> interface_index,
                                                    Request request,
                                                    std::chrono::milliseconds step) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<QueryResult> out;
  // Only one or two targets are queried; any other count gives an empty vector.
  if (targets.size() == 1) {
    auto q = tcp_stun_query(targets[0], local, port, interface_index, request, step);
    out.push_back(co_await std::move(q));
  } else if (targets.size() == 2) {
    auto q0 = tcp_stun_query(targets[0], local, port, interface_index, request, step);
    auto q1 = tcp_stun_query(targets[1], local, port, interface_index, request, step);
    // The && operator runs both queries at once and resumes when both have finished, returning a
    // tuple in target order.
    auto both = co_await (std::move(q0) && std::move(q1));
    out.push_back(std::move(std::get<0>(both)));
    out.push_back(std::move(std::get<1>(both)));
  }
  co_return out;
}

std::chrono::milliseconds keepalive_delay(const NatTestTimings& t) {
  // A whole number of fifths of the span: whole seconds with the defaults.
  std::uniform_int_distribution<int> fifths(0, 5);
  // Multiplying before dividing keeps the step exact: with keepalive_min 10000 ms, keepalive_max
  // 15000 ms and a draw of 3, the delay is 10000 + 5000*3/5 = 13000 ms. The draw takes the six
  // values 0 to 5, so both ends of the span can occur.
  return t.keepalive_min + (t.keepalive_max - t.keepalive_min) * fifths(rng()) / 5;
}

// One keep-alive round over the held connections: false at the first failure.
asio::awaitable<bool> keep_alive(std::vector<TcpStunAnswer>& held, const Request& request,
                                 std::chrono::milliseconds write_limit) {
  std::array<uint8_t, 1024> buf{};
  for (auto& a : held) {
    // A non-blocking read drains up to 1024 bytes the server has sent, such as answers to earlier
    // keep-alives, without waiting when nothing is pending.
    const auto n = ::recv(a.stream.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    // A zero return means the server closed its side, so this connection no longer holds the
    // mapping.
    if (n == 0) {
      SPDLOG_LOGGER_WARN(logger(), "TCP STUN connection closed: {} {}", a.server, a.addr);
      co_return false;
    }
    // EAGAIN or EWOULDBLOCK only means nothing was waiting, and the round goes on; any other error
    // ends it.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SPDLOG_LOGGER_WARN(logger(), "TCP STUN read failed: {} {} {}", a.server, a.addr,
                         base::Error::last_os().full());
      co_return false;
    }
    // The same request, with the same transaction id, is sent again so that traffic keeps flowing
    // on the connection.
    auto written = co_await write_request(a.stream, request, write_limit);
    if (!written) {
      SPDLOG_LOGGER_WARN(logger(), "TCP STUN write timeout: {} {}", a.server, a.addr);
      co_return false;
    }
    if (*written) {
      SPDLOG_LOGGER_WARN(logger(), "TCP STUN write failed: {} {} {}", a.server, a.addr,
                         base::Error::from_code(*written).full());
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

// Formats addresses as one bracketed, comma-separated list, for example "[a, b]".
std::string mapped_list_text(std::span<const SocketAddr> addrs) {
  return fmt::format("[{}]", fmt::join(addrs, ", "));
}

asio::awaitable<base::Result<TcpStunAnswer>> tcp_stun_query(
    TcpStunTarget target, base::Ipv4 local, uint16_t port, std::optional<uint32_t> interface_index,
    Request request, std::chrono::milliseconds step_timeout) {
  // The socket is bound to a concrete local IPv4 address and the listener's port, so an
  // unspecified local address or a non-IPv4 target is refused before connecting.
  if (local.is_unspecified() || !target.addr.address().is_v4()) {
    co_return base::fail(base::ErrorKind::InvalidInput,
                         "TCP STUN port reuse requires a concrete local IPv4 address");
  }
  // Connecting from the listener's own port makes the mapping the server reports the NAT's mapping
  // for that port.
  const SocketAddr from = base::to_socket_addr(local, port);
  auto connecting = corvane::socket::connect_tcp(target.addr, from, interface_index, std::nullopt,
                                                 corvane::socket::Timings{step_timeout});
  auto stream = co_await std::move(connecting);
  if (!stream) co_return base::fail(std::move(stream.error()));

  auto written = co_await write_request(*stream, request, step_timeout);
  if (!written) co_return base::fail(base::ErrorKind::TimedOut, "deadline has elapsed");
  if (*written) co_return base::fail(base::Error::from_code(*written));

  // The fixed-size header is read first because it holds the body length; the body is then read in
  // full.
  std::vector<uint8_t> msg(corvane::stun::kHeaderLen);
  auto header = co_await read_exact(*stream, msg, step_timeout);
  if (!header) co_return base::fail(std::move(header.error()));
  // Bytes 2 and 3 of the header hold the body length, big-endian: 0x00 and 0x0C give 12 body
  // bytes.
  const std::size_t body = (std::size_t(msg[2]) << 8) | msg[3];
  msg.resize(corvane::stun::kHeaderLen + body);
  auto rest = co_await read_exact(
      *stream, std::span<uint8_t>(msg).subspan(corvane::stun::kHeaderLen), step_timeout);
  if (!rest) co_return base::fail(std::move(rest.error()));

  // Only the answer to this request counts.
  std::optional<SocketAddr> mapped;
  // A message with a different transaction id, or one that does not parse as a binding response,
  // is logged as raw bytes and rejected.
  if (corvane::stun::transaction_id(msg) == corvane::stun::transaction_id(request))
    mapped = corvane::stun::parse_binding_response(msg);
  if (!mapped) {
    SPDLOG_LOGGER_DEBUG(logger(), "stun_tcp_read [{}]", fmt::join(msg, ", "));
    co_return base::fail(base::ErrorKind::InvalidData, "invalid stun response");
  }
  SPDLOG_LOGGER_DEBUG(logger(), "TCP STUN {} {} -> {}", target.server, target.addr, *mapped);
  // The connected stream is returned with the answer so the caller can keep it open for
  // keep-alives.
  co_return TcpStunAnswer{std::move(*stream), target.server, target.addr, *mapped};
}

asio::awaitable<void> tcp_nat_test_task(std::shared_ptr<core::NatContext> nat, OwnNatInfo own,
                                        std::shared_ptr<core::RuntimeSettingsHandle> settings,
                                        uint16_t tcp_listener_port,
                                        std::optional<uint32_t> interface_index,
                                        NatTestTimings timings) {
  // Port zero means there is no listener, so no port mapping can be learned; the task ends for
  // good.
  if (tcp_listener_port == 0) {
    SPDLOG_LOGGER_WARN(logger(), "P2P TCP listener is disabled; skip TCP public address detection");
    co_return;
  }
  // Both change receivers are created once and reused by every wait in the loop.
  auto stun_rx = settings->stun_changed();
  auto punch_rx = settings->punch_changed();
  for (;;) {
    const auto current = settings->load();
    if (current->no_punch) {
      // With punching off, the task only waits for a punch setting change; a closed channel ends
      // it.
      if (!co_await punch_rx.changed()) co_return;
      continue;
    }
    // A configured but empty server list counts as none and falls back to the default list.
    std::vector<std::string> servers = current->tcp_stun && !current->tcp_stun->empty()
                                           ? *current->tcp_stun
                                           : default_tcp_stun_servers();
    // Two servers are wanted so that their answers can be compared; with a single configured
    // server its answer stands alone.
    const std::size_t wanted = std::min<std::size_t>(servers.size(), 2);
    const auto info = own();
    // Without a concrete local IPv4 address there is nothing to bind, so the attempt is retried
    // after tcp_retry, or sooner on a settings change.
    if (!info || info->local_ipv4.is_unspecified()) {
      SPDLOG_LOGGER_DEBUG(logger(), "local IPv4 is not available for TCP STUN port reuse");
      if (co_await wait_or_change(timings.tcp_retry, stun_rx, punch_rx) == WaitOutcome::Closed)
        co_return;
      continue;
    }
    auto choosing = choose_targets(std::move(servers), wanted);
    auto targets = co_await std::move(choosing);
    // Fewer reachable targets than wanted counts as failure, because a lone answer could not be
    // checked against a second one.
    if (targets.size() < wanted) {
      SPDLOG_LOGGER_WARN(
          logger(), "TCP public address detection requires {} reachable STUN server(s)", wanted);
      if (co_await wait_or_change(timings.tcp_retry, stun_rx, punch_rx) == WaitOutcome::Closed)
        co_return;
      continue;
    }
    // A fresh transaction id for every attempt; keep-alives repeat it.
    const Request request = corvane::stun::build_binding_request();
    // Both queries bind the same local address and listener port and send the same request.
    auto querying = query_all(targets, info->local_ipv4, tcp_listener_port, interface_index,
                              request, timings.tcp_step_timeout);
    auto results = co_await std::move(querying);
    std::vector<TcpStunAnswer> held;
    for (auto& r : results) {
      if (r) {
        held.push_back(std::move(*r));
      } else {
        SPDLOG_LOGGER_DEBUG(logger(), "TCP STUN connection failed: {}", r.error().full());
      }
    }
    // If any query failed, the successful ones are dropped at the end of this pass, which closes
    // their connections, and the whole attempt is retried.
    if (held.size() != wanted) {
      if (co_await wait_or_change(timings.tcp_retry, stun_rx, punch_rx) == WaitOutcome::Closed)
        co_return;
      continue;
    }
    // Agreement means every server saw the same public address and port; with one server it holds
    // trivially.
    const SocketAddr agreed = held.front().mapped;
    if (!std::all_of(held.begin(), held.end(), [&](const auto& a) { return a.mapped == agreed; })) {
      std::vector<SocketAddr> seen;
      for (const auto& a : held) seen.push_back(a.mapped);
      SPDLOG_LOGGER_WARN(
          logger(), "TCP STUN public address mismatch: {}; disable TCP punching and retry later",
          mapped_list_text(seen));
      nat->set_tcp_public_addr(SocketAddr(asio::ip::address_v4::any(), 0));
      if (co_await wait_or_change(timings.tcp_mismatch, stun_rx, punch_rx) == WaitOutcome::Closed)
        co_return;
      continue;
    }
    nat->set_tcp_public_addr(agreed);
    // Holding: the connections keep the NAT's mapping alive.
    for (;;) {
      // The delay is drawn again each round, so keep-alives do not follow a fixed beat.
      const auto waited = co_await wait_or_change(keepalive_delay(timings), stun_rx, punch_rx);
      if (waited == WaitOutcome::Closed) co_return;
      // A settings change ends holding; the outer loop then drops these connections and starts a
      // fresh attempt under the new settings.
      if (waited == WaitOutcome::Changed) break;
      // A failed round drops the held connections and queries again, since the mapping may be
      // gone.
      if (!co_await keep_alive(held, request, timings.keepalive_write)) break;
      // Each good round publishes the agreed address again.
      nat->set_tcp_public_addr(agreed);
    }
  }
}

}  // namespace qel_core::tunnel_core::p2p::transport
