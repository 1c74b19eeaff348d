/*
 * Accepts the TCP connections the internal NAT's stack terminates, re-opens each one from this
 * host and splices the two with 64 KiB copy buffers. The accept task checks the shared
 * open-connection counter against the limit before spawning a stream task. An OpenSlot moves into
 * that task and holds one count for as long as the task frame lives. Each stream task registers a
 * close callback for its host socket with the instance's host socket set. For peer-requested
 * destinations, each resolved address is tried in order and the first connection is spliced to a
 * QUIC stream.
 */
#include "qel_core/nat/tcp_nat.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <charconv>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "netstack/errors.h"
#include "netstack/tcp.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/utils/host_lookup.h"
#include "qel_core/utils/quic_stream_io.h"
#include "qel_core/utils/socket_helpers.h"
#include "qel_core/utils/stream_copy.h"

namespace qel_core::nat {

namespace asio = boost::asio;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::nat::tcp_nat");
  return log;
}

// Per direction. Larger than the stream copy's default: each chunk costs a
// host system call and a hand-over to the stack's strand, and 64 KiB chunks
// roughly double a single flow's throughput over 8 KiB ones.
constexpr size_t kCopyBuffer = 65536;

// One open NAT connection, counted from its accept until its task's frame
// goes (also when the task never ran).
class OpenSlot {
 public:
  // The constructor adds one and the destructor removes one only while nat_ is set, so the count
  // follows the slot's lifetime, including a task frame destroyed before it runs.
  explicit OpenSlot(std::shared_ptr<InternalNat> nat) : nat_(std::move(nat)) {
    nat_->tcp_open().fetch_add(1, std::memory_order_relaxed);
  }
  // The moved-from slot is left with a null pointer, so only the last owner decrements.
  OpenSlot(OpenSlot&& o) noexcept : nat_(std::move(o.nat_)) {}
  OpenSlot& operator=(OpenSlot&&) = delete;
  ~OpenSlot() {
    if (nat_) nat_->tcp_open().fetch_sub(1, std::memory_order_relaxed);
  }
  InternalNat& nat() const { return *nat_; }
  const std::shared_ptr<InternalNat>& shared() const { return nat_; }

 private:
  std::shared_ptr<InternalNat> nat_;
};

asio::awaitable<void> tcp_nat_stream_task(netstack::TcpStream stream, base::SocketAddr src,
                                          base::SocketAddr dst, OpenSlot slot) {
  auto& nat = slot.nat();
  utils::Timings timings;
  timings.connect_timeout = nat.timings().connect_timeout;
  // Only the connect timeout comes from the instance; the other Timings fields keep their
  // defaults. A failed connect is counted and ends the task before any copy.
  auto connected = co_await utils::connect_tcp(base::to_tcp(dst), nat.outbound_index(), timings);
  if (!connected) {
    nat.counters().tcp_connect_errors.fetch_add(1, std::memory_order_relaxed);
    SPDLOG_LOGGER_ERROR(logger(), "stream task Error: {},{}->{}", connected.error(), src, dst);
    co_return;
  }
  // Shared so the close callback below can reach the socket through a weak pointer; once this task
  // has ended and the socket is gone, the callback finds nothing to close.
  auto host = std::make_shared<asio::ip::tcp::socket>(std::move(*connected));
  // Closed with the instance, on this task's strand.
  std::weak_ptr<asio::ip::tcp::socket> weak = host;
  const auto home = co_await asio::this_coro::executor;
  auto id = nat.host_sockets().add(home, [weak] {
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  // Without an id, the task ends before copying anything.
  if (!id) co_return;
  HostSockets::Entry entry(&nat.host_sockets(), *id);
  utils::StackTcpStream inner(stream);
  utils::TcpSocketStream outer(*host);
  // Runs until both directions end; a copy error is only logged and no counter changes.
  auto copied = co_await utils::copy_bidirectional(inner, outer, kCopyBuffer);
  if (!copied) {
    SPDLOG_LOGGER_ERROR(logger(), "stream task Error: {},{}->{}", copied.error(), src, dst);
  }
}

// Stack shutdown is recognised by comparing the error's text with the netstack constant, not by
// its kind.
bool stack_gone(const base::Error& e) { return e.text() == netstack::errors::kStackClosed; }

}  // namespace

base::SocketAddr tcp_nat_target(const InternalNat& nat, const base::SocketAddr& dst) {
  if (!nat.no_device() || !dst.address().is_v4()) return dst;
  const auto net = nat.net_info();
  if (net && dst.address().to_v4().to_uint() == net->ip.value()) {
    return base::SocketAddr(asio::ip::address_v4::loopback(), dst.port());
  }
  return dst;
}

asio::awaitable<void> tcp_nat_accept_task(netstack::TcpListener listener,
                                          std::shared_ptr<InternalNat> nat, Spawn spawn) {
  auto& counters = nat->counters();
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      // A closed stack ends the loop. Any other accept error pauses for error_pause, so a
      // persisting failure does not spin, and then accepting resumes.
      if (stack_gone(accepted.error())) co_return;
      SPDLOG_LOGGER_WARN(logger(), "tcp nat accept error: {}", accepted.error());
      co_await base::async::sleep(nat->timings().error_pause);
      continue;
    }
    auto& stream = accepted->stream;
    const auto dst = stream.local_addr();
    const auto src = stream.peer_addr();
    // At or over the limit, the connection is aborted and counted; refuse() decides whether this
    // refusal gets the episode's warning.
    if (nat->tcp_open().load(std::memory_order_relaxed) >= nat->limits().tcp_connections) {
      counters.tcp_refused.fetch_add(1, std::memory_order_relaxed);
      if (nat->tcp_episode().refuse()) {
        SPDLOG_LOGGER_WARN(logger(), "tcp nat: {} connections open, new ones are reset",
                           nat->limits().tcp_connections);
      }
      stream.abort();
      continue;
    }
    nat->tcp_episode().room();
    // A closed group drops the task, and with it the connection.
    spawn(tcp_nat_stream_task(std::move(stream), src, tcp_nat_target(*nat, dst), OpenSlot(nat)));
  }
}

namespace {

// "host:port", the host possibly an IPv6 literal with or without brackets.
base::Result<std::pair<std::string_view, uint16_t>> split_host_port(std::string_view text) {
  // The split is at the last colon, so an unbracketed IPv6 literal keeps its colons: "::1:443"
  // gives host "::1" and port 443. For "[::1]:443", the brackets are stripped below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail(base::ErrorKind::InvalidInput, fmt::format("{} has no port", text));
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole remainder must parse as a uint16_t, so "80x", "70000" and an empty port all fail.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return base::fail(base::ErrorKind::InvalidInput, fmt::format("invalid port in {}", text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair<std::string_view, uint16_t>(host, port);
}

}  // namespace

asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> resolve_nat_destination(
    const NatDestination& destination) {
  if (const auto* addr = std::get_if<base::SocketAddr>(&destination)) {
    co_return std::vector<asio::ip::tcp::endpoint>{base::to_tcp(*addr)};
  }
  auto parts = split_host_port(std::get<std::string>(destination));
  if (!parts) co_return base::fail(std::move(parts.error()));
  auto addresses = co_await utils::resolve_host_addresses(parts->first);
  if (!addresses) co_return base::fail(std::move(addresses.error()));
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(addresses->size());
  for (const auto& a : *addresses) out.emplace_back(a, parts->second);
  co_return out;
}

asio::awaitable<base::Result<std::pair<uint64_t, uint64_t>>> connect_nat_destination(
    quic::RecvStream& recv, quic::SendStream& send, NatDestination destination,
    std::optional<uint32_t> index, std::chrono::milliseconds connect_timeout) {
  constexpr const char* kContext = "error connecting to NAT destination";
  auto targets = co_await resolve_nat_destination(destination);
  if (!targets) co_return base::fail(std::move(targets.error()).context(kContext));
  // An empty resolution fails here, so the loop below runs at least once and last is set whenever
  // no connection is made.
  if (targets->empty()) {
    co_return base::fail(
        base::Error(base::ErrorKind::Other, "目标地址解析结果为空").context(kContext));
  }
  utils::Timings timings;
  timings.connect_timeout = connect_timeout;
  std::optional<base::Error> last;
  std::optional<asio::ip::tcp::socket> host;
  // Each address gets the full timeout in turn; only the last failure's error is kept.
  for (const auto& target : *targets) {
    auto connected = co_await utils::connect_tcp(target, index, timings);
    if (connected) {
      host.emplace(std::move(*connected));
      break;
    }
    last = std::move(connected.error());
  }
  if (!host) co_return base::fail(std::move(*last).context(kContext));
  utils::QuicStreamIo stream(recv, send);
  utils::TcpSocketStream outer(*host);
  co_return co_await utils::copy_bidirectional(stream, outer, kCopyBuffer);
}

}  // namespace qel_core::nat
