/*
 * Relays UDP between the internal NAT's stack and this host, using one connected host socket per
 * source and destination pair. The receive task looks each datagram up in the shared flow table.
 * On a miss below the limit, it opens a flow, inserts it, spawns its relay and sends on the flow's
 * socket. A relay returns replies to the stack with the addresses swapped and refreshes its entry.
 * An expiry task closes idle flows on a fixed period, and a relay whose receive or send fails for
 * good removes its own entry and closes its flow.
 */
#include "qel_core/nat/udp_nat.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/sleep.h"
#include "base/log.h"
#include "netstack/udp_endpoint.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/utils/socket_helpers.h"

namespace qel_core::nat {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::nat::udp_nat");
  return log;
}

// At least the largest IPv4 total length, so the buffer never cuts a datagram short.
constexpr size_t kBufferSize = 65536;

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

// These errnos concern one datagram rather than the socket: for example, ECONNREFUSED from an ICMP
// report on a connected socket, or EAGAIN from a full buffer under MSG_DONTWAIT.
bool transient_udp_error(int code) {
  switch (code) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EMSGSIZE:
    case ENOBUFS:
    case EINTR:
    case EAGAIN:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool transient_udp_error(const boost::system::error_code& ec) {
  // Only system-category codes are compared with errno values, so an error of any other category
  // is never transient and ends a relay.
  return ec.category() == boost::system::system_category() && transient_udp_error(ec.value());
}

// The send never blocks: a full socket buffer fails with EAGAIN, and MSG_NOSIGNAL keeps SIGPIPE
// from being raised. The lock keeps the send from overlapping close on another thread.
base::Result<void> UdpFlow::send(std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (closed_ || !socket_.is_open()) return base::fail(base::ErrorKind::Closed, "flow closed");
  const ssize_t n =
      ::send(socket_.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return base::last_os_fail();
  return {};
}

base::Result<void> UdpFlow::send_to(std::span<const uint8_t> payload, const udp::endpoint& to) {
  std::lock_guard lock(mu_);
  if (closed_ || !socket_.is_open()) return base::fail(base::ErrorKind::Closed, "flow closed");
  const ssize_t n = ::sendto(socket_.native_handle(), payload.data(), payload.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
  if (n < 0) return base::last_os_fail();
  return {};
}

// Attaching fails once the flow is closed, so a relay spawned after close returns before
// receiving. Otherwise, later closes run on home.
bool UdpFlow::attach(asio::any_io_executor home) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  home_ = std::move(home);
  return true;
}

bool UdpFlow::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// closed_ is set first, under the lock, so sends fail from here on even while the socket close is
// still queued on home. A flow that was never attached has its socket closed right here.
asio::awaitable<void> UdpFlow::close() {
  std::optional<asio::any_io_executor> home;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    home = home_;
    if (!home) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      co_return;
    }
  }
  // Run where the relay receives: a close never races its next receive.
  co_await asio::co_spawn(
      *home,
      [this]() -> asio::awaitable<void> {
        // The lambda captures this, so the flow must outlive the awaited close. Each caller here
        // holds a shared_ptr to it across the await.
        std::lock_guard lock(mu_);
        boost::system::error_code ignored;
        socket_.close(ignored);
        co_return;
      },
      asio::use_awaitable);
}

// Hashes each endpoint from its port and address, folding an IPv6 address byte by byte, and
// weights the source by 31 before adding the destination.
size_t UdpFlowKeyHash::operator()(const UdpFlowKey& k) const {
  auto one = [](const udp::endpoint& e) {
    size_t h = std::hash<uint16_t>()(e.port());
    if (e.address().is_v4()) {
      h ^= std::hash<uint32_t>()(e.address().to_v4().to_uint()) * 0x9E3779B97F4A7C15ull;
    } else {
      const auto b = e.address().to_v6().to_bytes();
      for (auto c : b) h = h * 131 + c;
    }
    return h;
  };
  return one(k.src) * 31 + one(k.dst);
}

// A hit also refreshes the entry's last-use time, so traffic from the stack keeps a flow from
// expiring.
std::shared_ptr<UdpFlow> UdpFlowTable::find(const UdpFlowKey& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  if (it == flows_.end()) return nullptr;
  it->second.last = now;
  return it->second.flow;
}

// The limit stops only new keys, so an existing key is replaced even when the table is full.
// Closed means take_all has run, and the caller must close the flow it built.
UdpFlowTable::Insert UdpFlowTable::insert(const UdpFlowKey& key, std::shared_ptr<UdpFlow> flow,
                                          Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (closed_) return Insert::Closed;
  auto it = flows_.find(key);
  if (it == flows_.end() && flows_.size() >= limit_) return Insert::Full;
  flows_.insert_or_assign(key, Entry{std::move(flow), now});
  return Insert::Ok;
}

// The time is updated only if the entry still holds this flow, so a relay whose entry was replaced
// does not keep the newer flow alive.
void UdpFlowTable::touch(const UdpFlowKey& key, const UdpFlow* flow, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  if (it != flows_.end() && it->second.flow.get() == flow) it->second.last = now;
}

// A relay whose key now maps to a newer flow leaves that entry alone and gets false.
bool UdpFlowTable::remove_if_own(const UdpFlowKey& key, const UdpFlow* flow) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  if (it == flows_.end() || it->second.flow.get() != flow) return false;
  flows_.erase(it);
  if (flows_.size() < limit_) episode_.room();
  return true;
}

UdpFlowTable::Expired UdpFlowTable::expire(Clock::time_point now, Clock::duration idle) {
  Expired out;
  std::lock_guard lock(mu_);
  for (auto it = flows_.begin(); it != flows_.end();) {
    // last can be newer than now when find stamped it between the caller's clock read and this
    // lock; that counts as zero idle time.
    const auto elapsed = now > it->second.last ? now - it->second.last : Clock::duration::zero();
    if (elapsed >= idle) {
      // Flows are moved out and closed by the caller after the lock is released, because close
      // awaits.
      out.emplace_back(it->first, std::move(it->second.flow));
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
  if (flows_.size() < limit_) episode_.room();
  return out;
}

size_t UdpFlowTable::size() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

// After this, insert returns Closed; the caller receives every flow to close.
UdpFlowTable::Expired UdpFlowTable::take_all() {
  Expired out;
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [key, entry] : flows_) out.emplace_back(key, std::move(entry.flow));
  flows_.clear();
  return out;
}

base::Result<udp::socket> open_udp_nat_socket(const asio::any_io_executor& ex,
                                              const udp::endpoint& dst,
                                              std::optional<uint32_t> index) {
  // Binds an ephemeral port on the wildcard address of the destination's family. The connect then
  // fixes the peer, so send() needs no address and only dst's datagrams are received.
  const udp::endpoint any(dst.address().is_v4() ? udp::endpoint(udp::v4(), 0)
                                                : udp::endpoint(udp::v6(), 0));
  // A loopback destination is bound without the interface index.
  auto sock = utils::bind_udp(ex, any, is_loopback(dst.address()) ? std::nullopt : index);
  if (!sock) return sock;
  boost::system::error_code ec;
  sock->connect(dst, ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  return sock;
}

base::Result<udp::endpoint> resolve_udp_nat_destination(std::optional<udp::endpoint> first) {
  if (!first)
    return base::fail(base::ErrorKind::Other, "UDP NAT destination resolved to no address");
  return *first;
}

udp::endpoint udp_nat_target(const InternalNat& nat, const udp::endpoint& dst) {
  if (!nat.no_device() || !dst.address().is_v4()) return dst;
  const auto net = nat.net_info();
  if (net && dst.address().to_v4().to_uint() == net->ip.value()) {
    return udp::endpoint(asio::ip::address_v4::loopback(), dst.port());
  }
  return dst;
}

asio::awaitable<void> udp_nat_task(netstack::UdpEndpoint endpoint, std::shared_ptr<InternalNat> nat,
                                   Spawn spawn) {
  // One buffer is reused for every datagram; each send below completes before the next recv
  // overwrites it.
  std::vector<uint8_t> buf(kBufferSize);
  const auto ex = co_await asio::this_coro::executor;
  auto& table = *nat->udp_flows();
  auto& counters = nat->counters();
  for (;;) {
    auto got = co_await endpoint.recv(buf);
    if (!got) {
      // A datagram the endpoint could not hand over is that datagram's loss.
      if (got.error().kind() == base::ErrorKind::InvalidInput) {
        counters.udp_recv_errors.fetch_add(1, std::memory_order_relaxed);
        SPDLOG_LOGGER_DEBUG(logger(), "udp nat: datagram dropped: {}", got.error());
        continue;
      }
      // Any other receive error ends the task, and no new flows are created after it.
      SPDLOG_LOGGER_WARN(logger(), "{}", got.error().debug());
      co_return;
    }
    const UdpFlowKey key{got->src, got->dst};
    const auto now = UdpFlowTable::Clock::now();
    auto flow = table.find(key, now);
    if (!flow) {
      // The limit is checked before a socket is opened, so a refused datagram costs no socket.
      if (table.size() >= nat->limits().udp_flows) {
        counters.udp_flows_refused.fetch_add(1, std::memory_order_relaxed);
        if (table.episode().refuse()) {
          SPDLOG_LOGGER_WARN(logger(), "udp nat: {} flows open, new flows are dropped",
                             nat->limits().udp_flows);
        }
        continue;
      }
      // A failed open drops only this datagram; the next one for the same key tries again.
      auto sock = open_udp_nat_socket(ex, udp_nat_target(*nat, key.dst), nat->outbound_index());
      if (!sock) {
        SPDLOG_LOGGER_WARN(logger(), "udp nat outbound error: {}", sock.error().debug());
        continue;
      }
      flow = std::make_shared<UdpFlow>(std::move(*sock));
      const auto inserted = table.insert(key, flow, now);
      if (inserted != UdpFlowTable::Insert::Ok) {
        // The instance is closing (or the table filled meanwhile).
        co_await flow->close();
        continue;
      }
      // A closed group starts no relay: the flow still sends, replies go unread.
      spawn(udp_nat_flow_task(key, flow, endpoint, nat));
    }
    // Both the new flow's first datagram and an existing flow's traffic arrive here. A failed send
    // is counted and loses the datagram; whether the error is transient only changes the log
    // level.
    auto sent = flow->send(std::span<const uint8_t>(buf.data(), got->length));
    if (!sent) {
      counters.udp_send_errors.fetch_add(1, std::memory_order_relaxed);
      if (transient_udp_error(sent.error().os_code())) {
        SPDLOG_LOGGER_DEBUG(logger(), "udp nat outbound error: {}", sent.error().debug());
      } else {
        SPDLOG_LOGGER_WARN(logger(), "udp nat outbound error: {}", sent.error().debug());
      }
    }
  }
}

asio::awaitable<void> udp_nat_flow_task(UdpFlowKey key, std::shared_ptr<UdpFlow> flow,
                                        netstack::UdpEndpoint endpoint,
                                        std::shared_ptr<InternalNat> nat) {
  // Attaching records this executor, so a close runs here, between receives.
  const auto home = co_await asio::this_coro::executor;
  if (!flow->attach(home)) co_return;
  std::vector<uint8_t> buf(kBufferSize);
  auto& table = *nat->udp_flows();
  auto& counters = nat->counters();
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await flow->socket().async_receive(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An ICMP report (port unreachable, too big) or a signal concerns one
      // datagram: the flow goes on.
      if (transient_udp_error(ec)) {
        SPDLOG_LOGGER_DEBUG(logger(), "udp nat {} -> {}: {}", key.src, key.dst, ec.message());
        continue;
      }
      // Any non-transient receive error ends the relay.
      break;
    }
    // The reply goes from the original destination back to the original source, the reverse of the
    // key.
    auto r =
        co_await endpoint.send_from_to(std::span<const uint8_t>(buf.data(), n), key.dst, key.src);
    if (!r) {
      if (r.error().kind() == base::ErrorKind::InvalidInput) {
        // Too long for the stack: that reply is lost, the flow is not.
        counters.udp_replies_refused.fetch_add(1, std::memory_order_relaxed);
        SPDLOG_LOGGER_DEBUG(logger(), "udp nat {} -> {}: reply dropped: {}", key.dst, key.src,
                            r.error());
        continue;
      }
      break;
    }
    // Only a reply the stack accepted refreshes the entry.
    table.touch(key, flow.get(), UdpFlowTable::Clock::now());
  }
  // When expiry or take_all already removed and closed the flow, removal finds no matching entry,
  // and the second close only repeats an ignored socket close.
  table.remove_if_own(key, flow.get());
  co_await flow->close();
}

asio::awaitable<void> udp_nat_expiry_task(std::shared_ptr<InternalNat> nat) {
  auto& table = *nat->udp_flows();
  const auto period = nat->timings().udp_scan;
  // next advances by a fixed period from the start, so scans keep their cadence however long
  // closing takes, and the first scan happens at once.
  auto next = UdpFlowTable::Clock::now();
  for (;;) {
    co_await base::async::sleep_until(next);
    next += period;
    const auto now = UdpFlowTable::Clock::now();
    // The idle limit is read again on every scan.
    auto expired = table.expire(now, nat->timings().udp_idle);
    for (auto& [key, flow] : expired) {
      SPDLOG_LOGGER_DEBUG(logger(), "udp nat expired: {} -> {}", key.src, key.dst);
      // The relay ends when its socket closes.
      co_await flow->close();
    }
  }
}

}  // namespace qel_core::nat
