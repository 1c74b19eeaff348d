#include "qel_core/nat/tcp_nat.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "netstack/errors.h"
#include "netstack/tcp.h"
#include "qel_core/nat/internal_nat.h"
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
  explicit OpenSlot(std::shared_ptr<InternalNat> nat) : nat_(std::move(nat)) {
    nat_->tcp_open().fetch_add(1, std::memory_order_relaxed);
  }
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
  auto connected = co_await utils::connect_tcp(base::to_tcp(dst), nat.outbound_index(), timings);
  if (!connected) {
    nat.counters().tcp_connect_errors.fetch_add(1, std::memory_order_relaxed);
    SPDLOG_LOGGER_ERROR(logger(), "stream task Error: {},{}->{}", connected.error(), src, dst);
    co_return;
  }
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
  if (!id) co_return;
  HostSockets::Entry entry(&nat.host_sockets(), *id);
  utils::StackTcpStream inner(stream);
  utils::TcpSocketStream outer(*host);
  auto copied = co_await utils::copy_bidirectional(inner, outer, kCopyBuffer);
  if (!copied) {
    SPDLOG_LOGGER_ERROR(logger(), "stream task Error: {},{}->{}", copied.error(), src, dst);
  }
}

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
      if (stack_gone(accepted.error())) co_return;
      SPDLOG_LOGGER_WARN(logger(), "tcp nat accept error: {}", accepted.error());
      co_await base::async::sleep(nat->timings().error_pause);
      continue;
    }
    auto& stream = accepted->stream;
    const auto dst = stream.local_addr();
    const auto src = stream.peer_addr();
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

}  // namespace qel_core::nat
