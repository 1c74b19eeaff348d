#include "qel_web/http/server.h"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async/deadline.h"
#include "base/async/stop.h"
#include "base/log.h"

namespace qel_web::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_web::http::server");
  return log;
}

// What stop() needs to reach one connection.
struct ConnState {
  explicit ConnState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  beast::tcp_stream* stream = nullptr;  // valid while the connection runs
  // A request is in progress: from its first byte until it is answered.
  bool busy = false;
  // No complete request head has arrived on it yet: at the cap it may give
  // its place to a new connection. Read on the acceptor's strand too.
  std::atomic<bool> no_request_yet{true};
  std::atomic<bool> evicted{false};
  // The stop's end of this connection (on the strand): the grace is over,
  // the handler at work is cancelled and the socket closed.
  bool cut = false;
  // A handler runs, bound to `cancel_handler` (on the strand).
  bool handling = false;
  asio::cancellation_signal cancel_handler;
};

// Evicted connections not yet closed, past which a new connection at the cap
// is refused instead: the descriptors in use stay close to the cap.
constexpr int kMaxPendingEvictions = 16;

// The first read of a request: what a request head usually is, at most.
constexpr std::size_t kFirstRead = 4096;

// Bytes of a request have come in on the socket and wait to be read.
bool has_bytes(tcp::socket& socket) {
  boost::system::error_code ec;
  return socket.available(ec) > 0 && !ec;
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, asio::strand<asio::any_io_executor> strand,
             tcp::acceptor acceptor, Service service, Timings t, Limits l)
      : ex_(std::move(ex)),
        acceptor_strand_(std::move(strand)),
        acceptor_(std::move(acceptor)),
        service_(std::move(service)),
        timings_(t),
        limits_(l) {}

  std::uint64_t refused_connections() const override { return refused_.load(); }
  std::uint64_t evicted_connections() const override { return evicted_.load(); }

  tcp::endpoint local_endpoint() const override { return local_; }

  void set_local(tcp::endpoint e) { local_ = e; }

  void stop() override {
    if (stopping_.exchange(true)) return;
    auto self = shared_from_this();
    asio::dispatch(acceptor_strand_, [self] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    std::lock_guard lock(mutex_);
    for (auto& weak : conns_) {
      if (auto c = weak.lock()) {
        asio::post(c->strand, [c] {
          boost::system::error_code ignore;
          if (!c->busy && c->stream && !has_bytes(c->stream->socket()))
            c->stream->socket().cancel(ignore);
        });
      }
    }
  }

  void stop_now() override {
    stop();
    hurry_.request_stop();
    grace_over_.request_stop();
  }

  asio::awaitable<base::Result<void>> run() override {
    auto self = shared_from_this();
    // The acceptor is only touched on its strand (stop() closes it there).
    auto loop = accept_loop(self);  // not a co_await temporary (g++ 12)
    co_await asio::co_spawn(acceptor_strand_, std::move(loop), asio::use_awaitable);
    if (active_.load() == 0) co_return base::Result<void>{};
    // The grace, which the last connection's end or a second stop request
    // cuts short.
    // Tokens in locals: wait() reads its token when it first runs.
    const auto grace_over = grace_over_.token();
    auto grace = base::async::with_deadline(timings_.stop_grace, grace_over.wait());
    const bool hurried = co_await std::move(grace) && hurry_.stop_requested();
    if (active_.load() == 0) co_return base::Result<void>{};
    const std::size_t open = cut_all();
    if (hurried) {
      // The ended requests unwind as the process ends: what a second stop
      // request waits for is the blocking pool's work already begun
      // (base/async/blocking.h), not their tasks too.
      SPDLOG_LOGGER_INFO(logger(), "stop: {} open connections are closed at a second stop request",
                         open);
      co_return base::Result<void>{};
    } else {
      SPDLOG_LOGGER_INFO(logger(), "stop: {} open connections are closed after the {} ms grace",
                         open, timings_.stop_grace.count());
    }
    const auto all_closed = all_closed_.token();
    auto unwind = base::async::with_deadline(timings_.stop_unwind, all_closed.wait());
    if (!co_await std::move(unwind)) {
      SPDLOG_LOGGER_WARN(logger(),
                         "stop: {} connections whose requests were ended are still unwinding "
                         "after {} ms; they are left to the end of the process",
                         active_.load(), timings_.stop_unwind.count());
    }
    co_return base::Result<void>{};
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    asio::steady_timer pause(self->acceptor_strand_);
    // A failing accept (descriptors exhausted) is retried every pause; it is
    // logged once until an accept succeeds again, not at every retry.
    boost::system::error_code failing;
    bool at_capacity = false;
    bool evicting_logged = false;
    while (!self->stopping_) {
      // Everything of one connection, the stream's own time-out handler
      // included, runs on one strand.
      auto strand = asio::make_strand(self->ex_);
      auto [ec, sock] =
          co_await self->acceptor_.async_accept(asio::any_io_executor(strand), use_tuple);
      if (self->stopping_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (ec != failing) {
          SPDLOG_LOGGER_WARN(logger(), "accept failed: {}", ec.message());
          failing = ec;
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      if (failing) {
        SPDLOG_LOGGER_INFO(logger(), "accepting connections again");
        failing.clear();
      }
      const int holding = self->active_.load() - self->evicting_.load();
      if (static_cast<std::size_t>(std::max(holding, 0)) >= self->limits_.max_connections) {
        // Connections that never sent a request head can hold every slot
        // until they time out; the oldest of them makes room for this one.
        if (self->evict_oldest_idle()) {
          if (!evicting_logged) {
            SPDLOG_LOGGER_WARN(logger(),
                               "{} connections open: the oldest one without a complete request "
                               "is closed for each new one",
                               self->limits_.max_connections);
            evicting_logged = true;
          }
          self->start_connection(std::move(strand), std::move(sock));
          continue;
        }
        self->refused_.fetch_add(1);
        if (!at_capacity) {
          SPDLOG_LOGGER_WARN(logger(), "{} connections open: new ones are closed until one ends",
                             self->limits_.max_connections);
          at_capacity = true;
        }
        boost::system::error_code ignore;
        sock.close(ignore);
        continue;
      }
      at_capacity = false;
      evicting_logged = false;
      self->start_connection(std::move(strand), std::move(sock));
    }
    boost::system::error_code ignore;
    self->acceptor_.close(ignore);
  }

  // Ends every connection still open: its handler is cancelled and its socket
  // closed, on its strand. Returns how many there were.
  std::size_t cut_all() {
    std::vector<std::shared_ptr<ConnState>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : conns_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) {
      asio::post(c->strand, [c] {
        c->cut = true;
        if (c->handling) c->cancel_handler.emit(asio::cancellation_type::terminal);
        if (c->stream) {
          boost::system::error_code ignore;
          c->stream->socket().close(ignore);
        }
      });
    }
    return open.size();
  }

  // Closes the oldest connection that has not sent a complete request head;
  // false when there is none (or too many evictions are still closing).
  bool evict_oldest_idle() {
    if (evicting_.load() >= kMaxPendingEvictions) return false;
    std::shared_ptr<ConnState> victim;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : conns_) {  // in the order of acceptance
        auto c = weak.lock();
        if (!c || !c->no_request_yet.load() || c->evicted.load()) continue;
        if (c->evicted.exchange(true)) continue;
        victim = std::move(c);
        break;
      }
    }
    if (!victim) return false;
    evicting_.fetch_add(1);
    evicted_.fetch_add(1);
    asio::post(victim->strand, [victim] {
      boost::system::error_code ignore;
      // A head that completed meanwhile is answered; the connection ends after it.
      if (victim->no_request_yet.load() && victim->stream) victim->stream->socket().cancel(ignore);
    });
    return true;
  }

  void start_connection(asio::strand<asio::any_io_executor> strand, tcp::socket sock) {
    auto state = std::make_shared<ConnState>(std::move(strand));
    {
      std::lock_guard lock(mutex_);
      conns_.remove_if([](const std::weak_ptr<ConnState>& w) { return w.expired(); });
      conns_.push_back(state);
    }
    active_.fetch_add(1);
    auto self = shared_from_this();
    asio::co_spawn(state->strand, connection(self, state, std::move(sock)),
                   [self, state](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         SPDLOG_LOGGER_ERROR(logger(), "connection failed: {}", ex.what());
                       }
                     }
                     if (state->evicted.load()) self->evicting_.fetch_sub(1);
                     if (self->active_.fetch_sub(1) == 1 && self->stopping_) {
                       self->all_closed_.request_stop();
                       self->grace_over_.request_stop();
                     }
                   });
  }

  static asio::awaitable<void> write_plain(beast::tcp_stream& stream, int status,
                                           std::string_view text, std::chrono::milliseconds t) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = text;
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(t);
    co_await bhttp::async_write(stream, res, use_tuple);
  }

  static asio::awaitable<void> connection(std::shared_ptr<ServerImpl> self,
                                          std::shared_ptr<ConnState> state, tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    state->stream = &stream;
    const Timings& t = self->timings_;
    const Limits& l = self->limits_;
    // Bounded, so that chunk-size lines, chunk extensions and trailers (which
    // the parser needs whole) cannot grow it without end; the body itself
    // passes through into the request.
    beast::flat_buffer buffer(l.header_bytes + l.framing_bytes);
    bool linger = false;
    for (;;) {
      // A request is in progress from its first byte on: the stop gives it
      // the grace. It closes at once only a connection that waits for one.
      state->busy = buffer.size() > 0;
      if (self->stopping_ && !state->busy && !has_bytes(stream.socket())) break;
      if (state->evicted.load()) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(l.header_bytes));
      // The body limit is checked by hand once the header is in, so that a
      // too long body is answered (413) rather than taken for a bad header.
      parser.body_limit(boost::none);
      stream.expires_after(t.request_read);
      if (!state->busy) {
        // On this strand, as the stop's look at `busy` and at the bytes
        // waiting: a byte that came first makes the request one in
        // progress, else the stop ends this wait.
        auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(kFirstRead), use_tuple);
        if (rec) break;
        buffer.commit(rn);
        state->busy = true;
      }
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await write_plain(stream, 431, "Request Header Fields Too Large", t.response_write);
          linger = true;
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await write_plain(stream, 400, "Bad Request", t.response_write);
          linger = true;
        }
        break;
      }
      state->no_request_yet = false;
      auto& head = parser.get();
      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.headers.reserve(8);
      for (const auto& f : head)
        req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      bool keep = head.keep_alive();
      // A body whose framing is not chunked-last has no knowable end: reading
      // it as the next request would let a body smuggle one in.
      if (head.find(bhttp::field::transfer_encoding) != head.end() && !parser.chunked()) {
        co_await write_plain(stream, 400, "Bad Request", t.response_write);
        linger = true;
        break;
      }

      if (!parser.is_done()) {
        auto length = parser.content_length();
        if (length && *length > kMaxBodyBytes) {
          req.body_too_large = true;
          keep = false;
        } else {
          auto expect = head[bhttp::field::expect];
          if (beast::iequals(expect, "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
            stream.expires_after(t.response_write);
            auto [wec, wn] = co_await bhttp::async_write(stream, cont, use_tuple);
            if (wec) break;
          }
          parser.body_limit(kMaxBodyBytes);
          stream.expires_after(t.request_read);
          auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
          if (bec == bhttp::error::body_limit) {
            req.body_too_large = true;
            keep = false;
          } else if (bec == bhttp::error::buffer_overflow) {
            co_await write_plain(stream, 400, "Bad Request", t.response_write);
            linger = true;
            break;
          } else if (bec == beast::error::timeout || bec == asio::error::operation_aborted ||
                     bec == bhttp::error::end_of_stream || bec == asio::error::eof ||
                     bec == asio::error::connection_reset) {
            break;
          } else if (bec) {
            req.body_unreadable = true;
            keep = false;
          }
        }
      }
      if (parser.is_done()) req.body = std::move(parser.get().body());
      stream.expires_never();

      Response res;
      try {
        // A task of its own, so that the stop can cancel the handler and
        // nothing else of the connection.
        state->handling = true;
        auto handler = asio::co_spawn(
            state->strand, self->service_(req),
            asio::bind_cancellation_slot(state->cancel_handler.slot(), asio::use_awaitable));
        res = co_await std::move(handler);
      } catch (const std::exception& e) {
        // A handler's failure ends this request only; one the stop ended
        // is no failure.
        if (!state->cut)
          SPDLOG_LOGGER_ERROR(logger(), "request {} {} failed: {}", req.method, req.path(),
                              e.what());
        res = Response::text(500, "500 Internal Server Error");
        keep = false;
      }
      state->handling = false;
      if (state->cut) break;

      bool head_only = req.method == "HEAD";
      auto body = res.body_view();
      if (self->stopping_ || state->evicted.load()) keep = false;
      stream.expires_after(t.response_write);
      boost::system::error_code wec;
      if (head_only) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status),
                                               head.version()};
        for (const auto& h : res.headers) out.insert(h.name, h.value);
        out.content_length(body.size());
        out.keep_alive(keep);
        std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, out, use_tuple);
      } else {
        bhttp::response<bhttp::span_body<const char>> out{static_cast<bhttp::status>(res.status),
                                                          head.version()};
        for (const auto& h : res.headers) out.insert(h.name, h.value);
        out.body() = {body.data(), body.size()};
        out.keep_alive(keep);
        out.prepare_payload();
        std::tie(wec, std::ignore) = co_await bhttp::async_write(stream, out, use_tuple);
      }
      if (wec) break;
      if (!keep) {
        linger = !parser.is_done();
        break;
      }
    }
    state->busy = true;
    boost::system::error_code ignore;
    if (linger) {
      // The client may still be sending what we did not read: drain it for a
      // moment so that closing does not reset the connection under the answer.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
      stream.expires_after(t.linger);
      char sink[4096];
      for (;;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
      }
    }
    state->stream = nullptr;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    stream.socket().close(ignore);
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> acceptor_strand_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  Service service_;
  Timings timings_;
  Limits limits_;
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> evicted_{0};
  std::atomic<int> evicting_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  base::async::StopSource all_closed_;
  // Requested when the last connection ended after the stop, or at stop_now().
  base::async::StopSource grace_over_;
  base::async::StopSource hurry_;
  std::mutex mutex_;
  std::list<std::weak_ptr<ConnState>> conns_;
};

}  // namespace

base::Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor ex,
                                                   const tcp::endpoint& addr, Service service,
                                                   Timings timings, Limits limits) {
  boost::system::error_code ec;
  auto strand = asio::make_strand(ex);
  tcp::acceptor acceptor(strand);
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::ErrorKind::Other, ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return base::fail(base::ErrorKind::Other, ec.message());
  auto server = std::make_shared<ServerImpl>(ex, strand, std::move(acceptor), std::move(service),
                                             timings, limits);
  server->set_local(local);
  return server;
}

}  // namespace qel_web::http
