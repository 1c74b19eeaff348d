// TCP on the stack: segments to connections, the listener, active opens,
// the connection handles and the TCP timers.

#include <cerrno>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "netstack/detail/stack_core.h"
#include "netstack/errors.h"
#include "netstack/stack.h"
#include "netstack/tcp.h"
#include "netstack/tcp_segment.h"

namespace netstack {

namespace asio = boost::asio;

namespace detail {

namespace {
uint32_t random_isn() {
  // Per connection from the system's generator (RFC 6528 asks for
  // unpredictable numbers; no state is shared between stacks).
  thread_local std::mt19937 gen{std::random_device{}()};
  // Every 4096th call on a thread reseeds that thread's generator from the system source, so long
  // runs of ISNs do not come from one seed.
  thread_local uint32_t uses = 0;
  if (++uses % 4096 == 0) gen.seed(std::random_device{}());
  return uint32_t(gen());
}

// Stack close takes precedence over any connection failure; a missing connection or one with no
// recorded failure gives EPIPE, e.g. a write after `shutdown_write`.
base::Error failure_error(const TcpEntry& e) {
  if (e.stack_closed) return closed_error();
  switch (e.conn ? e.conn->failure() : TcpFailure::None) {
    case TcpFailure::Reset:
      return base::Error::os(ECONNRESET);
    case TcpFailure::Refused:
      return base::Error::os(ECONNREFUSED);
    case TcpFailure::TimedOut:
      return base::Error::os(ETIMEDOUT);
    case TcpFailure::Aborted:
      return base::Error::os(ECONNABORTED);
    case TcpFailure::None:
      break;
  }
  return base::Error::os(EPIPE);
}

// Addresses that cannot be an end of a TCP connection; used for incoming SYN sources and for both
// ends of an active open.
bool bad_source(base::Ipv4 a) { return a.is_unspecified() || a.is_multicast() || a.is_broadcast(); }
}  // namespace

// The out-of-order limit reuses the per-connection segment queue size from the config.
TcpParams StackCore::tcp_params() const {
  TcpParams p;
  p.mtu = config_.mtu;
  p.window_shift = config_.tcp_window_shift;
  p.ooo_limit = config_.tcp_segment_queue;
  p.rto_initial = config_.timings.tcp_rto;
  p.closing_limit = config_.timings.tcp_closing_limit;
  return p;
}

// Never waits: each generated packet either enters the output queue or is counted under one drop
// reason, so callers holding an entry's lock cannot block here.
void StackCore::send_packet(base::TransmissionBuffer pkt) {
  switch (output_.tx.try_send(std::move(pkt))) {
    case base::async::TrySend::Ok:
      StackStats::bump(stats_.tx_packets);
      break;
    case base::async::TrySend::Full:
      // A full output is a congested link to TCP: the segment is lost and
      // will be sent again.
      StackStats::bump(stats_.tcp_out_dropped);
      break;
    case base::async::TrySend::Closed:
      StackStats::bump(stats_.tx_dropped);
      break;
  }
}

// Runs after every change to a connection, with the caller holding the entry's lock: flushes the
// connection's output, hands a newly synchronized passive connection to the listener, removes a
// closed entry from the table and wakes announced waiters.
void StackCore::tcp_settle(const std::shared_ptr<TcpEntry>& e) {
  auto& c = *e->conn;
  for (auto& pkt : c.take_output()) send_packet(std::move(pkt));
  // `half_open` is cleared before queueing, so a passive connection is offered to the listener at
  // most once.
  if (e->half_open && c.synchronized() && c.state() != TcpState::Closed) {
    e->half_open = false;
    half_open_.fetch_sub(1, std::memory_order_relaxed);
    auto owner = std::make_shared<TcpConnOwner>(e);
    owner->reset_on_release = true;  // until accept hands it out
    auto l = listener_.load();
    // With no listener the result is treated as Closed and takes the refusal path below.
    auto sent = l ? l->tx.try_send(std::move(owner)) : base::async::TrySend::Closed;
    if (sent != base::async::TrySend::Ok) {
      // No room (or no listener any more): refuse the connection, as the
      // owner would, without re-entering this entry's lock.
      owner->entry.reset();
      c.abort(clock_->now());
      // The RST from this abort is flushed here because the earlier `take_output` in this pass has
      // already run.
      for (auto& pkt : c.take_output()) send_packet(std::move(pkt));
      StackStats::bump(stats_.tcp_accept_dropped);
    }
  }
  // Also drops the half-open count when the connection closed before its handshake completed.
  if (c.state() == TcpState::Closed) {
    if (e->half_open) {
      e->half_open = false;
      half_open_.fetch_sub(1, std::memory_order_relaxed);
    }
    tcp_.erase(TcpKey::of(e->tuple), e.get());
  }
  // Waiters are woken only when they announced themselves, and the flag is cleared so each wait
  // gets one notification.
  if (e->read_waiting && c.readable()) {
    e->read_waiting = false;
    e->readable.notify_all();
  }
  // `connect_tcp` waits on `writable` for the handshake, hence the `synchronized()` test beside
  // `writable()`.
  if (e->write_waiting && (c.writable() || c.synchronized())) {
    e->write_waiting = false;
    e->writable.notify_all();
  }
}

// Routes one segment: to its connection when the 4-tuple is in the table, otherwise a SYN may
// start a passive connection, an RST is dropped and anything else is answered with an RST.
void StackCore::tcp_input(base::Ipv4 src, base::Ipv4 dst, std::span<const uint8_t> bytes) {
  if (closed()) return;
  auto seg = parse_tcp(bytes);
  if (!seg) {
    StackStats::bump(stats_.rx_bad_transport);
    return;
  }
  // The key is in packet order (sender first); `TcpKey::of` yields the same key from the
  // local-first tuple built below.
  TcpKey key{src.value(), dst.value(), seg->src_port, seg->dst_port};
  if (auto e = tcp_.find(key)) {
    std::lock_guard g(e->mu);
    const bool new_syn = seg->has(tcp_flags::kSyn) && !seg->has(tcp_flags::kAck);
    if (e->conn && e->conn->state() == TcpState::TimeWait && new_syn) {
      // A new connection on the same 4-tuple ends TIME_WAIT (RFC 1122
      // 4.2.2.13); the SYN then finds no connection.
      e->conn->abort(clock_->now());
      (void)e->conn->take_output();
      tcp_settle(e);
    } else if (e->conn && e->conn->state() != TcpState::Closed) {
      e->conn->on_segment(*seg, clock_->now());
      tcp_settle(e);
      return;
    }
  }
  // No connection takes it.
  if (seg->has(tcp_flags::kRst)) {
    // An RST is never answered with an RST.
    StackStats::bump(stats_.rx_no_endpoint);
    return;
  }
  if (seg->has(tcp_flags::kSyn) && !seg->has(tcp_flags::kAck)) {
    auto l = listener_.load();
    if (l && !bad_source(src) && !dst.is_multicast() && !dst.is_broadcast() && seg->src_port != 0 &&
        seg->dst_port != 0) {
      // Checked before anything is created: with the default limit of 1024, the SYN that would
      // open a 1025th pending handshake is dropped without a reply.
      if (half_open_.load(std::memory_order_relaxed) >= config_.tcp_max_half_open) {
        StackStats::bump(stats_.tcp_syn_dropped);
        return;
      }
      // Local-first tuple: the packet's destination becomes the local end, so the stack answers
      // for whatever address and port were targeted.
      TcpTuple t{dst, seg->dst_port, src, seg->src_port};
      auto e = std::make_shared<TcpEntry>(weak_from_this(), t);
      // Locked before insert so a concurrent segment that finds the entry waits until the
      // connection is built.
      std::lock_guard g(e->mu);
      if (!tcp_.insert(key, e)) return;  // raced with another copy of the SYN
      half_open_.fetch_add(1, std::memory_order_relaxed);
      e->half_open = true;
      e->conn.emplace(tcp_params_, t, *seg, random_isn(), clock_->now());
      // Flushes whatever the new connection queued in answer to the SYN.
      tcp_settle(e);
      tcp_table_grew();
      return;
    }
    // A SYN with a listener but an unusable address or port 0 is dropped silently; only a missing
    // listener earns an RST.
    if (!l) {
      // Nothing listens: refused (RST), below.
    } else {
      StackStats::bump(stats_.rx_no_endpoint);
      return;
    }
  }
  // Reached by non-SYN segments without a connection and by SYNs when nothing listens.
  StackStats::bump(stats_.tcp_resets_sent);
  send_packet(build_reset_for(src, dst, *seg));
}

// One clock reading for the pass; connections past their deadline fire their timer, and every
// entry with a connection is settled so pending output and waiters are handled as well.
void StackCore::run_tcp_timers() {
  if (tcp_.size() == 0) return;
  const auto now = clock_->now();
  for (auto& e : tcp_.all()) {
    std::lock_guard g(e->mu);
    if (!e->conn) continue;
    auto d = e->conn->next_deadline();
    if (d && *d <= now) e->conn->on_timer(now);
    tcp_settle(e);
  }
}

// Closing the accept channel ends a pending accept; each entry is marked `stack_closed` before its
// waiters wake, so they report the closed stack rather than a connection failure, and the aborted
// connections' RSTs are discarded.
void StackCore::close_tcp() {
  if (auto l = listener_.load()) l->tx.close();
  listener_.store(nullptr);
  const auto now = clock_->now();
  for (auto& e : tcp_.take_all()) {
    std::lock_guard g(e->mu);
    e->stack_closed = true;
    if (e->conn) {
      e->conn->abort(now);
      (void)e->conn->take_output();
    }
    if (e->half_open) {
      e->half_open = false;
      half_open_.fetch_sub(1, std::memory_order_relaxed);
    }
    e->read_waiting = e->write_waiting = false;
    e->readable.notify_all();
    e->writable.notify_all();
  }
}

// `slots_mu_` orders listener opens and closes against each other; the packet path reads
// `listener_` without it. The accept channel holds at most `accept_queue` connections.
base::Result<std::pair<std::shared_ptr<const ListenerSlot>, AcceptReceiver>>
StackCore::open_listener() {
  std::lock_guard g(slots_mu_);
  if (closed()) return base::fail(closed_error());
  if (listener_.load()) {
    return base::fail(base::ErrorKind::InvalidInput, std::string(errors::kEndpointInUse));
  }
  auto [tx, rx] = base::async::channel<std::shared_ptr<TcpConnOwner>>(config_.accept_queue);
  auto s = std::make_shared<const ListenerSlot>(ListenerSlot{std::move(tx)});
  listener_.store(s);
  return std::pair{std::move(s), std::move(rx)};
}

// Clears the slot only while it still holds this listener, so a late close of an old listener
// cannot clear a newer one.
void StackCore::close_listener(const std::shared_ptr<const ListenerSlot>& mine) {
  std::lock_guard g(slots_mu_);
  if (listener_.load() == mine) listener_.store(nullptr);
}

asio::awaitable<base::Result<std::shared_ptr<TcpConnOwner>>> StackCore::connect_tcp(TcpTuple t) {
  if (closed()) co_return base::fail(closed_error());
  if (bad_source(t.local_ip) || bad_source(t.remote_ip) || t.local_port == 0 ||
      t.remote_port == 0) {
    co_return base::fail(base::Error::os(EADDRNOTAVAIL));
  }
  auto e = std::make_shared<TcpEntry>(weak_from_this(), t);
  auto owner = std::make_shared<TcpConnOwner>(e);
  {
    std::lock_guard g(e->mu);
    // A 4-tuple already in the table, passive or active, is refused.
    if (!tcp_.insert(TcpKey::of(t), e)) co_return base::fail(base::Error::os(EADDRNOTAVAIL));
    e->conn.emplace(tcp_params_, t, random_isn(), clock_->now());
    tcp_settle(e);
  }
  tcp_table_grew();
  while (true) {
    // The ticket is taken before the state check under the lock, so a notification between the
    // check and the wait is not lost.
    auto ticket = e->writable.ticket();
    {
      std::lock_guard g(e->mu);
      // A close before synchronization maps through `failure_error`, e.g. RST to ECONNREFUSED and
      // exhausted SYN retransmissions to ETIMEDOUT.
      if (e->stack_closed || e->conn->state() == TcpState::Closed) {
        co_return base::fail(failure_error(*e));
      }
      if (e->conn->synchronized()) co_return owner;
      e->write_waiting = true;
    }
    try {
      co_await e->writable.wait(ticket);
    } catch (const boost::system::system_error&) {
      // A cancelled open leaves nothing behind (`owner` resets it).
      co_return base::fail(cancelled_error());
    }
  }
}

// Dropping a handle closes its connection: aborted while `reset_on_release` is set (never
// accepted), otherwise released; nothing is done once the stack is gone or closed, or the entry
// was detached.
TcpConnOwner::~TcpConnOwner() {
  if (!entry) return;
  auto core = entry->core.lock();
  std::lock_guard g(entry->mu);
  if (!core || entry->stack_closed || !entry->conn) return;
  if (reset_on_release) {
    entry->conn->abort(core->now());
  } else {
    entry->conn->release(core->now());
  }
  core->tcp_settle(entry);
}

// Owns the listener slot and the accept receiver; closing frees the slot for a new listener, then
// drains queued connections, whose owners reset them as they are dropped.
struct TcpListenerOwner {
  TcpListenerOwner(std::shared_ptr<StackCore> c, std::shared_ptr<const ListenerSlot> s,
                   AcceptReceiver r)
      : core(std::move(c)), slot(std::move(s)), rx(std::move(r)) {}
  ~TcpListenerOwner() { close(); }
  void close() {
    core->close_listener(slot);
    rx.close();
    // Connections nobody will accept are reset as their owners go.
    while (rx.try_receive()) {
    }
  }
  std::shared_ptr<StackCore> core;
  std::shared_ptr<const ListenerSlot> slot;
  AcceptReceiver rx;
};

}  // namespace detail

// ---- public handles ----

namespace {
using detail::TcpEntry;

// Returns 0 for an empty buffer, at end of stream and for a connection closed without failure;
// data already received is returned before any EOF or failure is reported.
asio::awaitable<base::Result<size_t>> read_on(std::shared_ptr<detail::TcpConnOwner> owner,
                                              std::span<uint8_t> buf) {
  auto& e = *owner->entry;
  while (true) {
    auto ticket = e.readable.ticket();
    {
      std::lock_guard g(e.mu);
      auto core = e.core.lock();
      if (e.stack_closed || !core) co_return base::fail(detail::closed_error());
      auto& c = *e.conn;
      if (buf.empty()) co_return size_t(0);
      if (size_t n = c.read(buf, core->now())) {
        // Settles so that whatever the read made the connection emit goes out.
        core->tcp_settle(owner->entry);
        co_return n;
      }
      if (c.eof()) co_return size_t(0);
      if (c.state() == TcpState::Closed) {
        if (c.failure() == TcpFailure::None) co_return size_t(0);
        co_return base::fail(detail::failure_error(e));
      }
      e.read_waiting = true;
    }
    try {
      co_await e.readable.wait(ticket);
    } catch (const boost::system::system_error&) {
      co_return base::fail(detail::cancelled_error());
    }
  }
}

// Returns how many bytes the connection took, possibly fewer than offered, and waits only while
// none fit. A closed or write-shut connection fails before the empty-data check, so even an empty
// write fails there.
asio::awaitable<base::Result<size_t>> write_on(std::shared_ptr<detail::TcpConnOwner> owner,
                                               std::span<const uint8_t> data) {
  auto& e = *owner->entry;
  while (true) {
    auto ticket = e.writable.ticket();
    {
      std::lock_guard g(e.mu);
      auto core = e.core.lock();
      if (e.stack_closed || !core) co_return base::fail(detail::closed_error());
      auto& c = *e.conn;
      if (c.state() == TcpState::Closed || c.write_shut()) {
        co_return base::fail(detail::failure_error(e));
      }
      if (data.empty()) co_return size_t(0);
      if (size_t n = c.write(data, core->now())) {
        core->tcp_settle(owner->entry);
        co_return n;
      }
      e.write_waiting = true;
    }
    try {
      co_await e.writable.wait(ticket);
    } catch (const boost::system::system_error&) {
      co_return base::fail(detail::cancelled_error());
    }
  }
}

// Repeats `write_on` over the remainder; on an error the count already written is not reported.
asio::awaitable<base::Result<void>> write_all_on(std::shared_ptr<detail::TcpConnOwner> owner,
                                                 std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write_on(owner, data);
    if (!n) co_return base::fail(std::move(n.error()));
    data = data.subspan(*n);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<TcpAccepted>> accept_on(
    std::shared_ptr<detail::TcpListenerOwner> owner) {
  while (true) {
    if (owner->core->closed()) co_return base::fail(detail::closed_error());
    std::optional<std::shared_ptr<detail::TcpConnOwner>> got = owner->rx.try_receive();
    if (!got) {
      auto waited = co_await detail::wait_dequeue(owner->rx);
      // The outer empty result means the wait was cancelled, the inner empty one that the accept
      // channel was closed.
      if (!waited) co_return base::fail(detail::cancelled_error());
      if (!*waited) co_return base::fail(detail::closed_error());
      got = std::move(*waited);
    }
    auto conn = std::move(*got);
    {
      std::lock_guard g(conn->entry->mu);
      // One that ended while it waited in the queue is skipped.
      if (conn->entry->stack_closed || conn->entry->conn->state() == TcpState::Closed) continue;
      // From here the stream owns the connection; dropping it releases the connection instead of
      // resetting it.
      conn->reset_on_release = false;
    }
    const auto& t = conn->entry->tuple;
    auto peer = base::to_socket_addr(t.remote_ip, t.remote_port);
    co_return TcpAccepted{TcpStream(std::move(conn)), peer};
  }
}
}  // namespace

base::SocketAddr TcpStream::local_addr() const {
  const auto& t = owner_->entry->tuple;
  return base::to_socket_addr(t.local_ip, t.local_port);
}

base::SocketAddr TcpStream::peer_addr() const {
  const auto& t = owner_->entry->tuple;
  return base::to_socket_addr(t.remote_ip, t.remote_port);
}

asio::awaitable<base::Result<size_t>> TcpStream::read(std::span<uint8_t> buf) const {
  return read_on(owner_, buf);
}

asio::awaitable<base::Result<size_t>> TcpStream::write(std::span<const uint8_t> data) const {
  return write_on(owner_, data);
}

asio::awaitable<base::Result<void>> TcpStream::write_all(std::span<const uint8_t> data) const {
  return write_all_on(owner_, data);
}

// Fails with the closing reason on a closed connection; otherwise half-closes the sending side and
// settles so the resulting segments go out.
base::Result<void> TcpStream::shutdown_write() const {
  auto& e = *owner_->entry;
  std::lock_guard g(e.mu);
  auto core = e.core.lock();
  if (e.stack_closed || !core) return base::fail(detail::closed_error());
  if (e.conn->state() == TcpState::Closed) return base::fail(detail::failure_error(e));
  e.conn->shutdown_write(core->now());
  core->tcp_settle(owner_->entry);
  return {};
}

// Does nothing after stack close; otherwise aborts and settles, which sends the abort's output and
// removes the entry from the table.
void TcpStream::abort() const {
  auto& e = *owner_->entry;
  std::lock_guard g(e.mu);
  auto core = e.core.lock();
  if (e.stack_closed || !core) return;
  e.conn->abort(core->now());
  core->tcp_settle(owner_->entry);
}

std::pair<TcpReadHalf, TcpWriteHalf> TcpStream::split() const {
  return {TcpReadHalf(*this), TcpWriteHalf(*this)};
}

asio::awaitable<base::Result<TcpAccepted>> TcpListener::accept() const { return accept_on(owner_); }

// Does not wait; an accept in progress ends with the closed-stack error once the channel closes.
void TcpListener::close() const { owner_->close(); }

base::Result<TcpListener> Stack::listen_tcp() {
  auto opened = core_->open_listener();
  if (!opened) return base::fail(std::move(opened.error()));
  return TcpListener(std::make_shared<detail::TcpListenerOwner>(core_, std::move(opened->first),
                                                                std::move(opened->second)));
}

asio::awaitable<base::Result<TcpStream>> Stack::connect_tcp(base::SocketAddr local,
                                                            base::SocketAddr remote) {
  // The local copy keeps the core alive across the await even if the `Stack` is dropped while the
  // open is pending.
  auto core = core_;
  // Non-IPv4 addresses get the same EADDRNOTAVAIL as refused IPv4 ones.
  if (!local.address().is_v4() || !remote.address().is_v4()) {
    co_return base::fail(base::Error::os(EADDRNOTAVAIL));
  }
  TcpTuple t{base::Ipv4(local.address().to_v4().to_uint()), local.port(),
             base::Ipv4(remote.address().to_v4().to_uint()), remote.port()};
  auto owner = co_await core->connect_tcp(t);
  if (!owner) co_return base::fail(std::move(owner.error()));
  co_return TcpStream(std::move(*owner));
}

bool Stack::has_tcp(base::Ipv4 src, uint16_t sport, base::Ipv4 dst, uint16_t dport) const {
  return core_->has_tcp(src, sport, dst, dport);
}

size_t Stack::tcp_connection_count() const { return core_->tcp_count(); }
size_t Stack::tcp_half_open() const { return core_->tcp_half_open(); }

}  // namespace netstack
