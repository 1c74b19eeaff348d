#include "quic/driver.h"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "base/transmission_buffer.h"

namespace quic {

namespace asio = boost::asio;
using IoResult = std::pair<boost::system::error_code, size_t>;

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("quic::driver");
  return logger;
}

// Datagrams written per batch before they go to the port.
constexpr size_t kSendBatch = 32;
// Receive batches handled in a row before other tasks get a turn.
constexpr int kReceiveRounds = 16;
// Accepted-connection log lines: at most one per source in this interval,
// so a flood of handshakes cannot flood the log.
constexpr auto kConnectLogInterval = std::chrono::seconds(10);
constexpr size_t kConnectLogSources = 4096;

Instant clock_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

}  // namespace

struct Driver::Impl final : std::enable_shared_from_this<Driver::Impl>, DatagramSink {
  Impl(asio::any_io_executor e, std::unique_ptr<Endpoint> ep, std::unique_ptr<DatagramPort> p)
      : ex(std::move(e)),
        strand(asio::make_strand(ex)),
        endpoint(std::move(ep)),
        port(std::move(p)),
        timer(strand) {
    bufs.reserve(kSendBatch);
    for (size_t i = 0; i < kSendBatch; ++i) {
      bufs.emplace_back(base::kOutboundBufferSize, base::kOutboundHeadRoom,
                        base::kOutboundHeadRoom);
    }
    out.reserve(kSendBatch);
  }

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  mutable std::mutex mu;
  std::unique_ptr<Endpoint> endpoint;
  std::unique_ptr<DatagramPort> port;
  asio::steady_timer timer;  // on the strand only
  Instant armed = kNever;
  Instant received_at{0};
  base::async::Notify events;  // a receive batch or timer ran
  std::vector<base::TransmissionBuffer> bufs;
  std::vector<OutgoingDatagram> out;
  size_t out_sent = 0;
  bool writer_running = false;
  bool stopped = false;
  size_t sessions = 0;
  std::map<boost::asio::ip::address, Instant> logged_at;  // last connect line per source

  // Whether a connect line for `source` may be written now.
  bool may_log_connect_locked(const boost::asio::ip::address& source) {
    const auto now = clock_now();
    if (logged_at.size() >= kConnectLogSources) logged_at.clear();
    auto [it, fresh] = logged_at.try_emplace(source, now);
    if (fresh) return true;
    if (now - it->second < kConnectLogInterval) return false;
    it->second = now;
    return true;
  }

  void on_datagram(const base::SocketAddr& from, std::span<const uint8_t> bytes) override {
    endpoint->receive(from, bytes, received_at);
  }

  // Sends what the engine has, as long as the port takes it; the rest waits
  // for the port (writer task). Then makes sure the timer is not late.
  void flush_locked() {
    if (stopped) return;
    for (;;) {
      if (out_sent < out.size()) {
        auto r = port->send_batch(std::span(out).subspan(out_sent));
        if (!r) {
          SPDLOG_LOGGER_WARN(log(), "QUIC port send failed: {}", r.error());
          out.clear();
          out_sent = 0;
          break;
        }
        out_sent += *r;
        if (out_sent < out.size()) {
          start_writer_locked();
          break;
        }
        out.clear();
        out_sent = 0;
      }
      const auto t = clock_now();
      for (size_t i = 0; i < kSendBatch; ++i) {
        auto room = bufs[i].storage().subspan(base::kOutboundHeadRoom);
        auto tx = endpoint->poll_transmit(room, t);
        if (!tx) break;
        out.push_back({room.first(tx->len), tx->to});
      }
      if (out.empty()) break;
    }
    rearm_locked();
  }

  void rearm_locked() {
    const auto next = endpoint->next_deadline();
    if (next < armed) {
      armed = next;
      asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    }
  }

  void start_writer_locked() {
    if (writer_running) return;
    writer_running = true;
    base::async::spawn_logged(strand, writer_task(shared_from_this()), log(), "QUIC writer");
  }

  static asio::awaitable<void> writer_task(std::shared_ptr<Impl> self) {
    for (;;) {
      auto w = co_await self->port->wait_writable();
      std::lock_guard lock(self->mu);
      if (!w || self->stopped) {
        self->writer_running = false;
        co_return;
      }
      self->writer_running = false;
      self->flush_locked();  // restarts the writer when the port is full again
      co_return;
    }
  }

  static asio::awaitable<void> receive_task(std::shared_ptr<Impl> self) {
    for (;;) {
      auto w = co_await self->port->wait_readable();
      if (!w) co_return;
      for (int round = 0; round < kReceiveRounds; ++round) {
        size_t n = 0;
        {
          std::lock_guard lock(self->mu);
          if (self->stopped) co_return;
          self->received_at = clock_now();
          auto r = self->port->receive_batch(*self);
          if (!r) {
            SPDLOG_LOGGER_WARN(log(), "QUIC port receive failed: {}", r.error());
            co_return;
          }
          n = *r;
          if (n > 0) self->flush_locked();
        }
        if (n == 0) break;
        self->events.notify_all();
      }
      // Let the timer and the writer have their turn on the strand.
      co_await asio::post(self->strand, asio::use_awaitable);
    }
  }

  static asio::awaitable<void> timer_task(std::shared_ptr<Impl> self) {
    for (;;) {
      Instant deadline;
      {
        std::lock_guard lock(self->mu);
        if (self->stopped) co_return;
        deadline = self->endpoint->next_deadline();
        self->armed = deadline;
      }
      if (deadline == kNever) {
        self->timer.expires_at(std::chrono::steady_clock::time_point::max());
      } else {
        self->timer.expires_at(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
      }
      auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) continue;  // re-armed earlier
      {
        std::lock_guard lock(self->mu);
        if (self->stopped) co_return;
        self->endpoint->handle_timeout(clock_now());
        self->flush_locked();
      }
      self->events.notify_all();
    }
  }

  void stop_locked() {
    if (stopped) return;
    endpoint->close_all(0, {});
    flush_locked();
    stopped = true;
    asio::post(strand, [self = shared_from_this()] {
      self->port->close();
      self->timer.cancel();
    });
    events.notify_all();
  }
};

namespace detail {

struct SessionState {
  std::shared_ptr<Driver::Impl> driver;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<base::async::Notify> notify = std::make_shared<base::async::Notify>();
  bool client_only = false;
  // Openers waiting for stream credit, oldest first, bidirectional and
  // unidirectional apart: a stream the peer allows goes to the one that
  // asked first, not to whichever task happens to run first.
  std::deque<uint64_t> openers[2];
  uint64_t next_opener = 0;

  ~SessionState() {
    std::lock_guard lock(driver->mu);
    conn->close(0, {});
    driver->flush_locked();
    conn->set_waker(nullptr);
    if (--driver->sessions == 0 && client_only) driver->stop_locked();
  }
};

}  // namespace detail

namespace {

std::shared_ptr<detail::SessionState> make_session_locked(const std::shared_ptr<Driver::Impl>& d,
                                                          std::shared_ptr<Connection> conn,
                                                          bool client_only) {
  auto st = std::make_shared<detail::SessionState>();
  st->driver = d;
  st->conn = std::move(conn);
  st->client_only = client_only;
  st->conn->set_waker([n = st->notify] { n->notify_all(); });
  ++d->sessions;
  return st;
}

// Waits on the session's notify until `step` (run under the driver's lock)
// gives a result. Cancelling the awaiting coroutine throws operation_aborted.
template <class T, class Step>
asio::awaitable<T> wait_for(detail::SessionState& st, Step step) {
  for (;;) {
    auto ticket = st.notify->ticket();
    {
      std::lock_guard lock(st.driver->mu);
      if (auto r = step()) co_return std::move(*r);
    }
    // A cancellation that came before the wait parked is not lost.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_await st.notify->wait(ticket);
  }
}

// Opens a stream once the peer allows one and every opener that asked
// earlier has had its own. An opener that leaves the queue (cancelled, or
// the connection closed) lets the next one look again.
asio::awaitable<base::Result<StreamId>> open_in_turn(std::shared_ptr<detail::SessionState> st,
                                                     StreamKind kind) {
  auto& queue = st->openers[kind == StreamKind::Bidi ? 0 : 1];
  std::optional<uint64_t> turn;
  struct LeaveQueue {
    detail::SessionState& st;
    std::deque<uint64_t>& queue;
    std::optional<uint64_t>& turn;
    ~LeaveQueue() {
      if (!turn) return;
      std::lock_guard lock(st.driver->mu);
      std::erase(queue, *turn);
      st.notify->notify_all();
    }
  } leave{*st, queue, turn};
  co_return co_await wait_for<base::Result<StreamId>>(
      *st, [&]() -> std::optional<base::Result<StreamId>> {
        if (st->conn->is_closed()) return base::fail(*st->conn->error());
        const bool first = turn ? queue.front() == *turn : queue.empty();
        if (!first || !st->conn->can_open(kind)) {
          if (!turn) {
            turn = ++st->next_opener;
            queue.push_back(*turn);
          }
          return std::nullopt;
        }
        if (turn) {
          queue.pop_front();
          turn.reset();
          // The next in line may find credit left over.
          if (!queue.empty()) st->notify->notify_all();
        }
        return st->conn->open_stream(kind);
      });
}

boost::system::error_code stream_error(const base::Error& e) {
  if (e.kind() == base::ErrorKind::InvalidInput) return asio::error::bad_descriptor;
  return asio::error::connection_reset;
}

// One read attempt under the driver's lock: nothing when it has to wait.
std::optional<IoResult> try_read_locked(detail::SessionState& st, StreamId id,
                                        asio::mutable_buffer buf) {
  auto r = st.conn->read(id, std::span(static_cast<uint8_t*>(buf.data()), buf.size()));
  if (!r) return IoResult{stream_error(r.error()), 0};
  if (r->bytes > 0 || buf.size() == 0) {
    st.driver->flush_locked();  // the credit the read gave back
    return IoResult{{}, r->bytes};
  }
  if (r->finished) return IoResult{asio::error::eof, 0};
  return std::nullopt;
}

// One write attempt under the driver's lock: nothing when it has to wait.
std::optional<IoResult> try_write_locked(detail::SessionState& st, StreamId id,
                                         asio::const_buffer buf) {
  auto r = st.conn->write(id, std::span(static_cast<const uint8_t*>(buf.data()), buf.size()));
  if (!r)
    return IoResult{r.error().kind() == base::ErrorKind::Closed ? asio::error::broken_pipe
                                                                : stream_error(r.error()),
                    0};
  if (*r > 0 || buf.size() == 0) {
    st.driver->flush_locked();
    return IoResult{{}, *r};
  }
  return std::nullopt;
}

// A waiting read or write runs as a coroutine of its own on the driver's
// executor, while its caller cancels from the caller's executor. Asio's own
// forwarding (co_spawn with the caller's slot) would emit into the
// coroutine's cancellation state from the cancelling thread, concurrently
// with the coroutine's steps on another; so the two meet only here, under the
// driver's lock: the caller's cancellation sets `requested` and wakes the
// waiters, and the operation checks it before each wait.
struct IoCancel {
  bool requested = false;
};

// Waits until `try_locked` (run under the driver's lock) moves bytes, or the
// caller cancels.
template <class TryLocked>
asio::awaitable<IoResult> wait_io(std::shared_ptr<detail::SessionState> st, TryLocked try_locked,
                                  std::shared_ptr<const IoCancel> cancel) {
  co_return co_await wait_for<IoResult>(*st, [&]() -> std::optional<IoResult> {
    if (auto r = try_locked()) return r;
    if (cancel->requested) return IoResult{asio::error::operation_aborted, 0};
    return std::nullopt;
  });
}

// Completes an operation that moved its bytes at once. Deferred to `home`
// (the caller's executor): the handler runs after the initiating call, on
// the caller's thread when that thread runs `home`, without waking another.
void complete_now(detail::IoHandler handler, IoResult r, const asio::any_io_executor& home) {
  asio::defer(home, [h = std::move(handler), r]() mutable { std::move(h)(r.first, r.second); });
}

// Runs `op` on the driver's executor and completes `handler` on `home`, the
// executor the caller's handler is bound to (the type-erased handler does
// not carry it). The caller's cancellation reaches `op` through `cancel`.
void complete(detail::IoHandler handler, asio::awaitable<IoResult> op,
              const std::shared_ptr<detail::SessionState>& st,
              const std::shared_ptr<IoCancel>& cancel, const asio::any_io_executor& home) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([session = std::weak_ptr(st), cancel](asio::cancellation_type) {
      auto s = session.lock();
      if (!s) return;
      std::lock_guard lock(s->driver->mu);
      cancel->requested = true;
      s->notify->notify_all();
    });
  }
  // Runs on the caller's executor, where its cancellation is emitted.
  auto done = [h = std::move(handler), slot](std::exception_ptr e, IoResult r) mutable {
    if (slot.is_connected()) slot.clear();
    if (e) r = {asio::error::operation_aborted, 0};
    std::move(h)(r.first, r.second);
  };
  const auto& ex = st->driver->ex;
  asio::co_spawn(ex, std::move(op), asio::bind_executor(home ? home : ex, std::move(done)));
}

// Starts a stream read or write: completed at once when `try_locked`
// (under the driver's lock) moves bytes, otherwise retried on the driver's
// executor until it can. `try_locked` outlives this call: it holds what it
// needs by value.
template <class TryLocked>
void start_io(const std::shared_ptr<detail::SessionState>& st, detail::IoHandler handler,
              const asio::any_io_executor& home, TryLocked try_locked) {
  if (!st) {
    // An empty (moved-from) stream has no executor to complete on.
    std::move(handler)(asio::error::bad_descriptor, 0);
    return;
  }
  const auto& ex = st->driver->ex;
  {
    std::lock_guard lock(st->driver->mu);
    if (auto now = try_locked()) {
      complete_now(std::move(handler), *now, home ? home : ex);
      return;
    }
  }
  auto cancel = std::make_shared<IoCancel>();
  complete(std::move(handler), wait_io(st, std::move(try_locked), cancel), st, cancel, home);
}

}  // namespace

// --- RecvStream / SendStream -------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::SessionState> session, StreamId id)
    : session_(std::move(session)), id_(id) {}
RecvStream::RecvStream(RecvStream&& o) noexcept : session_(std::move(o.session_)), id_(o.id_) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    session_ = std::move(o.session_);
    id_ = o.id_;
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!session_) return;
  {
    std::lock_guard lock(session_->driver->mu);
    session_->conn->release_receive(id_);
    session_->driver->flush_locked();
  }
  session_.reset();
}

RecvStream::executor_type RecvStream::get_executor() const { return session_->driver->ex; }

void RecvStream::start_read(asio::mutable_buffer buf, detail::IoHandler handler,
                            executor_type home) {
  // The waiting coroutine holds the session, so a plain pointer to it will do.
  start_io(session_, std::move(handler), home,
           [s = session_.get(), id = id_, buf] { return try_read_locked(*s, id, buf); });
}

void RecvStream::stop(uint64_t code) {
  if (!session_) return;
  std::lock_guard lock(session_->driver->mu);
  session_->conn->stop_sending(id_, code);
  session_->driver->flush_locked();
}

SendStream::SendStream(std::shared_ptr<detail::SessionState> session, StreamId id)
    : session_(std::move(session)), id_(id) {}
SendStream::SendStream(SendStream&& o) noexcept : session_(std::move(o.session_)), id_(o.id_) {}
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    session_ = std::move(o.session_);
    id_ = o.id_;
  }
  return *this;
}
SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!session_) return;
  {
    std::lock_guard lock(session_->driver->mu);
    session_->conn->release_send(id_);
    session_->driver->flush_locked();
  }
  session_.reset();
}

SendStream::executor_type SendStream::get_executor() const { return session_->driver->ex; }

void SendStream::start_write(asio::const_buffer buf, detail::IoHandler handler,
                             executor_type home) {
  start_io(session_, std::move(handler), home,
           [s = session_.get(), id = id_, buf] { return try_write_locked(*s, id, buf); });
}

base::Result<void> SendStream::finish() {
  if (!session_) return base::fail(base::ErrorKind::InvalidInput, "no stream");
  std::lock_guard lock(session_->driver->mu);
  auto r = session_->conn->finish(id_);
  session_->driver->flush_locked();
  return r;
}

void SendStream::reset(uint64_t code) {
  if (!session_) return;
  std::lock_guard lock(session_->driver->mu);
  session_->conn->reset(id_, code);
  session_->driver->flush_locked();
}

asio::awaitable<base::Result<void>> SendStream::flushed() {
  if (!session_) co_return base::fail(base::ErrorKind::InvalidInput, "no stream");
  auto st = session_;
  co_return co_await wait_for<base::Result<void>>(*st, [&]() -> std::optional<base::Result<void>> {
    if (st->conn->unacknowledged(id_) == 0) return base::Result<void>{};
    if (st->conn->is_closed()) return base::fail(*st->conn->error());
    return std::nullopt;
  });
}

// --- Session -------------------------------------------------------------------

Session::Session(std::shared_ptr<detail::SessionState> state) : state_(std::move(state)) {}
Session::~Session() = default;

asio::awaitable<base::Result<std::pair<SendStream, RecvStream>>> Session::open_bidi() {
  auto st = state_;
  auto id = co_await open_in_turn(st, StreamKind::Bidi);
  if (!id) co_return base::fail(std::move(id.error()));
  co_return std::pair{SendStream(st, *id), RecvStream(st, *id)};
}

asio::awaitable<base::Result<SendStream>> Session::open_uni() {
  auto st = state_;
  auto id = co_await open_in_turn(st, StreamKind::Uni);
  if (!id) co_return base::fail(std::move(id.error()));
  co_return SendStream(st, *id);
}

asio::awaitable<base::Result<IncomingStream>> Session::accept_stream() {
  using R = base::Result<IncomingStream>;
  auto st = state_;
  co_return co_await wait_for<R>(*st, [&]() -> std::optional<R> {
    if (auto id = st->conn->accept_stream()) {
      IncomingStream in{RecvStream(st, *id), {}};
      if ((*id & 0x2) == 0) in.send = SendStream(st, *id);
      return in;
    }
    if (st->conn->is_closed()) return base::fail(*st->conn->error());
    return std::nullopt;
  });
}

void Session::close(uint64_t code, std::string_view reason) {
  std::lock_guard lock(state_->driver->mu);
  state_->conn->close(code, reason);
  state_->driver->flush_locked();
}

asio::awaitable<base::Error> Session::closed() {
  auto st = state_;
  co_return co_await wait_for<base::Error>(*st, [&]() -> std::optional<base::Error> {
    if (st->conn->is_closed()) return *st->conn->error();
    return std::nullopt;
  });
}

bool Session::is_closed() const {
  std::lock_guard lock(state_->driver->mu);
  return state_->conn->is_closed();
}
std::optional<base::Error> Session::error() const {
  std::lock_guard lock(state_->driver->mu);
  return state_->conn->error();
}
base::SocketAddr Session::remote() const {
  std::lock_guard lock(state_->driver->mu);
  return state_->conn->remote();
}
std::vector<uint8_t> Session::peer_certificate() const {
  std::lock_guard lock(state_->driver->mu);
  return state_->conn->peer_certificate();
}

// --- Driver ----------------------------------------------------------------------

Driver::Driver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Driver::~Driver() = default;

std::shared_ptr<Driver> Driver::start(asio::any_io_executor ex, std::unique_ptr<Endpoint> endpoint,
                                      std::unique_ptr<DatagramPort> port) {
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(endpoint), std::move(port));
  base::async::spawn_logged(impl->strand, Impl::receive_task(impl), log(), "QUIC receive");
  base::async::spawn_logged(impl->strand, Impl::timer_task(impl), log(), "QUIC timer");
  return std::make_shared<Driver>(impl);
}

asio::awaitable<base::Result<std::shared_ptr<Session>>> Driver::connect(
    const base::SocketAddr& remote, std::string_view server_name) {
  std::shared_ptr<detail::SessionState> st;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) co_return base::fail(base::ErrorKind::Closed, "QUIC endpoint closed");
    auto conn = impl_->endpoint->connect(remote, server_name, clock_now());
    if (!conn) co_return base::fail(std::move(conn.error()));
    st = make_session_locked(impl_, std::move(*conn), !impl_->endpoint->accepts());
    impl_->flush_locked();
  }
  using R = base::Result<std::shared_ptr<Session>>;
  co_return co_await wait_for<R>(*st, [&]() -> std::optional<R> {
    if (st->conn->is_established()) return std::make_shared<Session>(st);
    if (st->conn->is_closed()) return base::fail(*st->conn->error());
    return std::nullopt;
  });
}

asio::awaitable<base::Result<std::shared_ptr<Session>>> Driver::accept() {
  for (;;) {
    auto ticket = impl_->events.ticket();
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopped) co_return base::fail(base::ErrorKind::Closed, "QUIC endpoint closed");
      if (auto conn = impl_->endpoint->accept()) {
        if (impl_->may_log_connect_locked(conn->remote().address())) {
          SPDLOG_LOGGER_INFO(log(), "QUIC connection from {}", conn->remote());
        }
        co_return std::make_shared<Session>(make_session_locked(impl_, std::move(conn), false));
      }
    }
    co_await impl_->events.wait(ticket);
  }
}

asio::awaitable<base::Result<FailedHandshake>> Driver::failed_handshake() {
  for (;;) {
    auto ticket = impl_->events.ticket();
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->stopped) co_return base::fail(base::ErrorKind::Closed, "QUIC endpoint closed");
      if (auto failed = impl_->endpoint->take_failed_handshake()) co_return std::move(*failed);
    }
    co_await impl_->events.wait(ticket);
  }
}

void Driver::input(std::span<const IncomingDatagram> datagrams) {
  if (datagrams.empty()) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->received_at = clock_now();
    for (const auto& d : datagrams) impl_->endpoint->receive(d.from, d.bytes, impl_->received_at);
    impl_->flush_locked();
  }
  impl_->events.notify_all();
}

void Driver::close() {
  std::lock_guard lock(impl_->mu);
  impl_->stop_locked();
}

EndpointStats Driver::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->endpoint->stats();
}

base::SocketAddr Driver::local_address() const { return impl_->port->local_address(); }

}  // namespace quic
