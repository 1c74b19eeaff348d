// The TCP tunnel's data path over real loopback connections: gathered
// writes, large reads split into many frames, and the ends of a stream.

#include <poll.h>
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corvane/codec/tcp_frame.h"
#include "corvane/endpoint/pool.h"
#include "corvane/endpoint/service.h"
#include "endpoint_values.h"
#include "runtime.h"
#include "support/eventually.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::SocketAddr;
using corvane::codec::Payload;
using corvane::endpoint::EndpointPool;
using corvane::endpoint::EndpointService;
using corvane::endpoint::Tunnel;

using corvane_test::kLo4;

// Frame `i` of a test stream: its size from a cycle that includes the
// empty and the largest frame, its bytes telling index and position apart.
// A run of payloads pushed the way the device path pushes a batch, one
// `try_send` each: the number queued from the front until the queue filled,
// or the error once the writer is gone and nothing was queued.
base::Result<std::size_t> push_run(const corvane::endpoint::TunnelSender& sender,
                                   std::span<Payload> run) {
  std::size_t taken = 0;
  for (auto& p : run) {
    auto r = sender.try_send(p);
    if (!r) break;
    if (!*r) {
      if (taken > 0) break;
      return base::fail(std::move(r->error()));
    }
    ++taken;
  }
  return taken;
}

std::vector<uint8_t> frame_bytes(std::size_t i) {
  static constexpr std::size_t kSizes[] = {1400, 0, 1, 65536, 7, 1420, 300, 4, 2000, 65535};
  std::vector<uint8_t> v(kSizes[i % std::size(kSizes)]);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = uint8_t(i * 31 + j);
  return v;
}

// A small frame, for runs that fit one write whole.
std::vector<uint8_t> small_frame(std::size_t i) {
  std::vector<uint8_t> v(100);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = uint8_t(i * 7 + j);
  return v;
}

std::vector<uint8_t> wire_of(std::size_t from, std::size_t to,
                             std::vector<uint8_t> (*frame)(std::size_t) = frame_bytes) {
  std::vector<uint8_t> w;
  for (std::size_t i = from; i < to; ++i) {
    const auto f = frame(i);
    const auto n = uint32_t(f.size());
    for (int s = 24; s >= 0; s -= 8) w.push_back(uint8_t(n >> s));
    w.insert(w.end(), f.begin(), f.end());
  }
  return w;
}

std::vector<uint8_t> bytes_of(const Payload& p) {
  return {p.as_slice().begin(), p.as_slice().end()};
}

struct Counts {
  uint64_t frames_sent, bytes_sent, batches_sent, send_calls, writer_wakeups, frames_received,
      bytes_received, receive_calls;
};
Counts counts(const EndpointPool& pool) {
  const auto& c = pool.tcp_counters();
  return {c.frames_sent.load(),    c.bytes_sent.load(),     c.batches_sent.load(),
          c.send_calls.load(),     c.writer_wakeups.load(), c.frames_received.load(),
          c.bytes_received.load(), c.receive_calls.load()};
}

class TcpTunnel : public ::testing::Test {
 protected:
  explicit TcpTunnel(int threads = 2) : rt(threads) {}

  void SetUp() override {
    corvane::socket::Config c;
    c.udp_port = 0;
    c.tcp_port = 0;
    c.bind_ipv4 = kLo4;
    c.udp_recv_buffer_size = 4096;
    auto r = rt.run([&]() { return EndpointService::start(c); });
    ASSERT_TRUE(r) << r.error().full();
    svc = std::move(*r);
  }

  // A plain client connection to the pool's listener and its tunnel; a small
  // receive buffer makes the pool's writes stall and come back partly taken.
  void connect(int client_rcvbuf = 0) {
    client.open(asio::ip::tcp::v4());
    if (client_rcvbuf > 0) client.set_option(asio::socket_base::receive_buffer_size(client_rcvbuf));
    client.connect(base::to_tcp(*svc->tcp_v4_local_addr));
    auto t = rt.run([&]() { return svc->tunnel_incoming.receive_for(5s); });
    ASSERT_TRUE(t) << t.error().full();
    tunnel.emplace(std::move(*t));
  }

  // The next payload; nothing at the tunnel's end (a failure as well when
  // neither comes within 5 s).
  std::optional<Payload> recv() {
    auto r = rt.run([&]() { return tunnel->recv_for(5s); });
    if (r) return std::move(*r);
    if (r.error().kind() != base::ErrorKind::Closed) ADD_FAILURE() << "no payload within 5 s";
    return std::nullopt;
  }

  // Up to `n` bytes from the client, waiting at most 10 s for the first: a
  // stream that lost bytes fails the read that waits for them instead of
  // hanging it.
  std::size_t read_within(uint8_t* into, std::size_t n, boost::system::error_code& ec) {
    pollfd p{client.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ec = asio::error::timed_out;
      return 0;
    }
    return client.read_some(asio::buffer(into, n), ec);
  }

  // What a producer of `produce` did; read once `done`.
  struct Production {
    std::atomic<bool> done{false};
    std::atomic<bool> queue_was_full{false};
    std::string failure;
    std::size_t direct_taken = 0;    // frames a direct write took
    std::size_t direct_refused = 0;  // direct writes that took nothing
  };

  // Pushes frames 0..`frames` in runs of `run_size` as the device path does,
  // waiting for room only when the writer queue is full. With `direct`, each
  // run first goes as a direct write (TcpDirect) and its rest is queued
  // behind it, and the write task gets a turn between runs, as batches come
  // apart.
  void produce(std::size_t frames, std::size_t run_size, bool direct, Production& out) {
    asio::co_spawn(
        rt.executor(),
        [&, frames, run_size, direct]() -> asio::awaitable<void> {
          std::vector<Payload> run;
          for (std::size_t i = 0; i < frames;) {
            run.clear();
            for (std::size_t k = 0; k < run_size && i + k < frames; ++k) {
              run.push_back(corvane::codec::payload_of(frame_bytes(i + k)));
            }
            std::size_t taken = 0;
            if (direct) {
              taken = tunnel->sender.tcp_direct()->write(run);
              out.direct_taken += taken;
              if (taken == 0) out.direct_refused++;
            }
            auto rest = std::span(run).subspan(taken);
            auto queued = push_run(tunnel->sender, rest);
            if (!queued) {
              out.failure = queued.error().full();
              co_return;
            }
            i += taken + *queued;
            if (*queued < rest.size()) out.queue_was_full = true;
            for (std::size_t k = *queued; k < rest.size(); ++k, ++i) {
              if (auto r = co_await tunnel->sender.send(std::move(rest[k])); !r) {
                out.failure = r.error().full();
                co_return;
              }
            }
            if (direct) co_await asio::post(rt.executor(), asio::use_awaitable);
          }
          out.done = true;
        },
        asio::detached);
  }

  // Produces frames 0..`frames` (see `produce`) to a peer that reads nothing
  // until the writer queue has filled behind the stalled write (or the
  // producer took every frame), then reads in pieces: the stream must be the
  // frames' wire bytes, `wire_size` of them, and the producer must end
  // without a failure.
  void lagging_stream(std::size_t frames, std::size_t run_size, bool direct, Production& p,
                      std::size_t& wire_size) {
    produce(frames, run_size, direct, p);
    ASSERT_TRUE(support::eventually([&] { return p.queue_was_full || p.done; }));
    const auto want = wire_of(0, frames);
    wire_size = want.size();
    ASSERT_TRUE(read_in_pieces(want.size()) == want) << "the stream differs";
    // The producer's last word may come after the peer read the last byte;
    // its locals live on the caller's frame.
    ASSERT_TRUE(support::eventually([&] { return p.done.load(); })) << p.failure;
    EXPECT_EQ(p.failure, "");
  }

  // `total` bytes from the client, read in pieces of changing sizes that cut
  // headers and payloads; fewer when a read fails (the failure recorded).
  std::vector<uint8_t> read_in_pieces(std::size_t total) {
    std::vector<uint8_t> got;
    got.reserve(total);
    static constexpr std::size_t kReads[] = {1, 3, 1000, 65536, 17, 4, 70000};
    std::vector<uint8_t> buf(70000);
    for (std::size_t r = 0; got.size() < total; ++r) {
      const std::size_t n = std::min(kReads[r % std::size(kReads)], total - got.size());
      boost::system::error_code ec;
      const std::size_t k = read_within(buf.data(), n, ec);
      if (ec) {
        ADD_FAILURE() << ec.message() << " after " << got.size() << " bytes";
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + long(k));
    }
    return got;
  }

  // The bytes of a write are counted once `sendmsg` has returned, which may
  // be after the peer read them: waits until `wire_size` bytes more than
  // `before` are counted. Any more fail the exact check that follows.
  void await_bytes_sent(const Counts& before, std::size_t wire_size) {
    const auto sent = [&] { return counts(*svc->pool).bytes_sent - before.bytes_sent; };
    ASSERT_TRUE(support::eventually([&] { return sent() >= wire_size; }))
        << sent() << " of " << wire_size << " bytes";
  }

  // Lets every handler that is ready run first (one-thread runtime).
  void settle() {
    rt.run([]() -> asio::awaitable<void> { co_return; });
  }

  corvane_test::Runtime rt;
  std::unique_ptr<EndpointService> svc;
  asio::io_context client_io;
  asio::ip::tcp::socket client{client_io};
  std::optional<Tunnel> tunnel;
};

class TcpTunnelOneThread : public TcpTunnel {
 protected:
  TcpTunnelOneThread() : TcpTunnel(1) {}
};

TEST_F(TcpTunnel, GatheredFramesArriveOnceInOrderWhileThePeerLags) {
  connect(16384);
  constexpr std::size_t kFrames = 1000;
  const auto before = counts(*svc->pool);
  Production p;
  std::size_t wire_size = 0;
  ASSERT_NO_FATAL_FAILURE(lagging_stream(kFrames, 50, /*direct=*/false, p, wire_size));
  ASSERT_NO_FATAL_FAILURE(await_bytes_sent(before, wire_size));
  const auto after = counts(*svc->pool);
  EXPECT_EQ(after.frames_sent - before.frames_sent, kFrames);
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, wire_size);
  // The write after the stall gathered what had queued meanwhile. (How much
  // later writes gather depends on how the reader and producer are scheduled.)
  EXPECT_LT(after.batches_sent - before.batches_sent, kFrames);
}

TEST_F(TcpTunnel, ManyFramesOfOneStreamSplitAcrossReads) {
  connect();
  constexpr std::size_t kFrames = 2000;
  const auto want = wire_of(0, kFrames);
  const auto before = counts(*svc->pool);
  // Cuts inside headers, inside payloads and across many frames at once.
  static constexpr std::size_t kCuts[] = {2, 1, 5000, 3, 300000, 65539, 1, 1000000};
  std::thread writer([&] {
    std::size_t from = 0;
    for (std::size_t c = 0; from < want.size(); ++c) {
      const std::size_t n = std::min(kCuts[c % std::size(kCuts)], want.size() - from);
      asio::write(client, asio::buffer(want.data() + from, n));
      from += n;
    }
    client.shutdown(asio::socket_base::shutdown_send);
  });
  std::size_t i = 0;
  for (; i < kFrames; ++i) {
    auto p = recv();
    if (!p) break;
    if (bytes_of(*p) != frame_bytes(i)) {
      ADD_FAILURE() << "frame " << i << " differs";
      break;
    }
    EXPECT_EQ(p->head_room(), corvane::codec::kPayloadHeadRoom);
    EXPECT_GE(p->tail_room(), corvane::codec::kPayloadTailRoom);
  }
  writer.join();
  EXPECT_EQ(i, kFrames);
  // The end of the stream ends the tunnel after the last frame: nothing twice.
  EXPECT_EQ(recv(), std::nullopt);
  const auto after = counts(*svc->pool);
  EXPECT_EQ(after.frames_received - before.frames_received, kFrames);
  EXPECT_EQ(after.bytes_received - before.bytes_received, want.size());
  // Reads take many frames at once.
  EXPECT_LT(after.receive_calls - before.receive_calls, kFrames / 2);
}

// What arrives before a stream goes wrong is delivered whole; then the tunnel ends.
TEST_F(TcpTunnel, ReceivedStreamEndsAfterItsCompleteFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // after ten good frames, in the same write
    bool close;                 // the peer closes after writing
  };
  const std::vector<Case> cases = {
      {"oversized header", {0x00, 0x01, 0x11, 0x70, 'x'}, false},
      {"closed inside a header", {0, 0}, true},
      {"closed inside a payload", {0, 0, 0, 9, 'a', 'b'}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = asio::ip::tcp::socket(client_io);
    connect();
    auto wire = wire_of(0, 10);
    wire.insert(wire.end(), c.tail.begin(), c.tail.end());
    asio::write(client, asio::buffer(wire));
    if (c.close) client.close();
    for (std::size_t i = 0; i < 10; ++i) {
      auto p = recv();
      ASSERT_TRUE(p) << "frame " << i;
      EXPECT_EQ(bytes_of(*p), frame_bytes(i)) << "frame " << i;
    }
    EXPECT_EQ(recv(), std::nullopt);
    tunnel.reset();
  }
}

TEST_F(TcpTunnel, RefusedFrameEndsTheWriterAfterTheFramesBeforeIt) {
  connect();
  std::vector<Payload> run;
  run.push_back(corvane::codec::payload_of(frame_bytes(0)));
  run.push_back(corvane::codec::payload_of(frame_bytes(1)));
  run.push_back(corvane::codec::new_payload(65537));
  run.push_back(corvane::codec::payload_of(frame_bytes(3)));
  auto taken = rt.run([&]() -> asio::awaitable<base::Result<std::size_t>> {
    co_return push_run(tunnel->sender, run);
  });
  ASSERT_TRUE(taken);
  // The writer may refuse the third and close its queue before the fourth comes.
  EXPECT_GE(*taken, 3u);
  // Sends fail once the writer has gone.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    auto r = rt.run([&]() { return tunnel->send(corvane::codec::payload_of(frame_bytes(5))); });
    if (!r) {
      EXPECT_EQ(r.error().full(), "TCP connection closed");
      refused = true;
    }
    rt.run([] { return corvane_test::sleep_for(10ms); });
  }
  ASSERT_TRUE(refused);
  // Dropping the tunnel ends the read task too: the connection closes after
  // exactly the two frames before the refused one.
  tunnel.reset();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t k = client.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof) break;
    ASSERT_FALSE(ec) << ec.message();
    got.insert(got.end(), buf.begin(), buf.begin() + long(k));
  }
  EXPECT_TRUE(got == wire_of(0, 2));
}

TEST_F(TcpTunnelOneThread, WriterIsWokenOncePerRunNotPerFrame) {
  connect();
  settle();  // the writer waits on its empty queue
  const auto before = counts(*svc->pool);
  constexpr std::size_t kRun = 64;
  std::vector<uint8_t> got(wire_of(0, kRun, small_frame).size());
  // One run pushed in one step of the thread, the way a device batch is.
  auto taken = rt.run([&]() -> asio::awaitable<base::Result<std::size_t>> {
    std::vector<Payload> run;
    for (std::size_t i = 0; i < kRun; ++i)
      run.push_back(corvane::codec::payload_of(small_frame(i)));
    co_return push_run(tunnel->sender, run);
  });
  ASSERT_TRUE(taken);
  ASSERT_EQ(*taken, kRun);
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == wire_of(0, kRun, small_frame));
  // Then frames pushed one by one, again in one step.
  auto singles = rt.run([&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    for (std::size_t i = kRun; i < 2 * kRun; ++i) {
      Payload p = corvane::codec::payload_of(small_frame(i));
      if (auto r = tunnel->sender.try_send(p); r && *r) ++n;
    }
    co_return n;
  });
  ASSERT_EQ(singles, kRun);
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == wire_of(kRun, 2 * kRun, small_frame));
  settle();  // the writer is back at its empty queue
  const auto after = counts(*svc->pool);
  EXPECT_EQ(after.frames_sent - before.frames_sent, 2 * kRun);
  // Woken once for each run, and each run left in one write.
  EXPECT_EQ(after.writer_wakeups - before.writer_wakeups, 2u);
  EXPECT_EQ(after.batches_sent - before.batches_sent, 2u);
  EXPECT_EQ(after.send_calls - before.send_calls, 2u);
}

// Frames written by the packet path on the connection itself (TcpDirect),
// mixed with frames queued to the write task: one whole stream in order.
// Each run goes the way the device path sends at the end of a batch:
// directly while the write task is idle, the rest queued behind it.
TEST_F(TcpTunnel, DirectAndQueuedFramesFormOneStreamWhileThePeerLags) {
  connect(16384);
  constexpr std::size_t kFrames = 1000;
  const auto before = counts(*svc->pool);
  ASSERT_NE(tunnel->sender.tcp_direct(), nullptr);
  Production p;
  std::size_t wire_size = 0;
  ASSERT_NO_FATAL_FAILURE(lagging_stream(kFrames, 40, /*direct=*/true, p, wire_size));
  // Both ways carried frames: direct writes while the writer was idle, the
  // queue while a rest or queued frames were pending.
  EXPECT_GT(p.direct_taken, 0u);
  EXPECT_GT(p.direct_refused, 0u);
  ASSERT_NO_FATAL_FAILURE(await_bytes_sent(before, wire_size));
  const auto after = counts(*svc->pool);
  EXPECT_EQ(after.frames_sent - before.frames_sent, kFrames);
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, wire_size);
}

TEST_F(TcpTunnelOneThread, DirectWriteGoesOutWithoutTheWriterAndWaitsBehindItsQueue) {
  connect();
  settle();  // the writer waits on its empty queue
  auto* direct = tunnel->sender.tcp_direct();
  ASSERT_NE(direct, nullptr);
  constexpr std::size_t kRun = 64;
  auto run_of = [](std::size_t from) {
    std::vector<Payload> run;
    for (std::size_t i = from; i < from + kRun; ++i)
      run.push_back(corvane::codec::payload_of(small_frame(i)));
    return run;
  };
  const auto before = counts(*svc->pool);
  // Idle writer: the whole run leaves in one write on this thread.
  auto first = run_of(0);
  EXPECT_EQ(direct->write(first), kRun);
  std::vector<uint8_t> got(wire_of(0, kRun, small_frame).size());
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == wire_of(0, kRun, small_frame));
  const auto mid = counts(*svc->pool);
  EXPECT_EQ(mid.writer_wakeups, before.writer_wakeups);
  EXPECT_EQ(mid.send_calls - before.send_calls, 1u);
  EXPECT_EQ(mid.frames_sent - before.frames_sent, kRun);

  // A frame in the writer's queue: a direct write would overtake it, so it
  // takes nothing until the writer has sent it.
  auto order = rt.run([&]() -> asio::awaitable<std::size_t> {
    Payload queued = corvane::codec::payload_of(small_frame(kRun));
    auto r = tunnel->sender.try_send(queued);
    EXPECT_TRUE(r && *r);
    auto second = run_of(kRun + 1);
    co_return direct->write(second);
  });
  EXPECT_EQ(order, 0u);
  settle();
  auto third = run_of(kRun + 1);
  EXPECT_EQ(direct->write(third), kRun);
  got.resize(wire_of(kRun, 2 * kRun + 1, small_frame).size());
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == wire_of(kRun, 2 * kRun + 1, small_frame));

  // A refused payload fails the connection's writing as the writer's own
  // refusal does: the frames before it go out, and sends fail afterwards.
  std::vector<Payload> bad;
  bad.push_back(corvane::codec::payload_of(small_frame(0)));
  bad.push_back(corvane::codec::new_payload(65537));
  bad.push_back(corvane::codec::payload_of(small_frame(2)));
  EXPECT_EQ(direct->write(bad), 2u);
  got.resize(wire_of(0, 1, small_frame).size());
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == wire_of(0, 1, small_frame));
  ASSERT_TRUE(support::eventually([&] {
    settle();
    Payload p = corvane::codec::payload_of(small_frame(3));
    auto r = rt.run([&]() { return tunnel->send(std::move(p)); });
    return !r && r.error().full() == "TCP connection closed";
  }));
  auto late = run_of(0);
  EXPECT_EQ(direct->write(late), 0u);
}

// A send that waits for room in a full writer queue and is cancelled there
// (a device loop's restart does that) queues nothing and leaves the direct
// writes usable once the queue has drained; a full queue's refusal of
// `try_send` likewise.
TEST_F(TcpTunnelOneThread, CancelledSendLeavesDirectWritesUsable) {
  connect();
  settle();  // the writer waits on its empty queue
  auto* direct = tunnel->sender.tcp_direct();
  ASSERT_NE(direct, nullptr);

  // The runtime's only thread is held, so the write task cannot make room
  // while the send waits: the send surely parks and is surely cancelled there.
  std::promise<void> held, release;
  asio::post(rt.executor(), [&held, gate = release.get_future()] {
    held.set_value();
    gate.wait();
  });
  held.get_future().wait();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } unhold{release};

  // The first payload may go to the waiting writer, the next fill its queue.
  std::size_t queued = 0;
  for (;;) {
    Payload p = corvane::codec::payload_of(small_frame(queued));
    auto r = tunnel->sender.try_send(p);
    if (!r) break;
    ASSERT_TRUE(*r) << r->error().full();
    ++queued;
    ASSERT_LE(queued, corvane::endpoint::kTcpQueueCapacity + 1);
  }
  ASSERT_GE(queued, corvane::endpoint::kTcpQueueCapacity);

  asio::io_context io(1);
  asio::cancellation_signal cancel;
  std::optional<bool> aborted;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await tunnel->sender.send(corvane::codec::payload_of(small_frame(queued)));
        ADD_FAILURE() << "the send ended without its cancellation: "
                      << (r ? "queued" : r.error().full());
      },
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr e) { aborted = e != nullptr; }));
  io.poll();  // the send parks: the queue is full
  ASSERT_FALSE(aborted.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_EQ(aborted, true);

  unhold();
  // The queued frames arrive, the cancelled one does not; then a direct write
  // takes a whole run on this thread.
  const auto want = wire_of(0, queued, small_frame);
  std::vector<uint8_t> got(want.size());
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == want);
  settle();
  std::vector<Payload> run;
  for (std::size_t i = queued + 1; i < queued + 1 + 8; ++i)
    run.push_back(corvane::codec::payload_of(small_frame(i)));
  ASSERT_EQ(direct->write(run), run.size());
  const auto after = wire_of(queued + 1, queued + 1 + 8, small_frame);
  got.resize(after.size());
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == after);
}

TEST_F(TcpTunnel, DirectWriteTakesNothingOnceThePoolIsClosed) {
  connect();
  auto* direct = tunnel->sender.tcp_direct();
  ASSERT_NE(direct, nullptr);
  svc->pool->close();
  // The peer sees the connection end; the descriptor closed after the
  // direct side gave it up, so no write finds it open.
  std::vector<uint8_t> buf(16);
  boost::system::error_code ec;
  client.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  std::vector<Payload> run;
  run.push_back(corvane::codec::payload_of(small_frame(0)));
  EXPECT_EQ(direct->write(run), 0u);
  EXPECT_EQ(run[0].len(), small_frame(0).size());  // left to the caller
}

// The frames of each TCP read are offered to the pool's sink on the read
// task's thread: what it takes never reaches the tunnel, the rest does in order.
class EvenFrames final : public corvane::endpoint::DatagramSink {
 public:
  void on_batch(std::span<corvane::endpoint::ReceivedDatagram> batch) override {
    std::lock_guard lock(mu);
    for (auto& d : batch) {
      if (d.payload.empty() || d.payload.as_slice()[0] % 2 != 0) continue;
      keys.push_back(d.key);
      taken.push_back(bytes_of(d.payload));
      d.taken = true;
    }
  }
  std::mutex mu;
  std::vector<corvane::endpoint::RouteKey> keys;
  std::vector<std::vector<uint8_t>> taken;
};

TEST_F(TcpTunnel, ReadFramesGoToTheSinkFirstAndTheRestToTheTunnelInOrder) {
  auto sink = std::make_shared<EvenFrames>();
  svc->pool->set_datagram_sink(sink);
  connect();
  constexpr std::size_t kFrames = 200;
  // small_frame(i) starts with i * 7: the sink takes the even frames.
  asio::write(client, asio::buffer(wire_of(0, kFrames, small_frame)));
  for (std::size_t i = 1; i < kFrames; i += 2) {
    auto p = recv();
    ASSERT_TRUE(p) << "frame " << i;
    EXPECT_EQ(bytes_of(*p), small_frame(i)) << "frame " << i;
  }
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(sink->mu);
    return sink->taken.size() == kFrames / 2;
  }));
  std::lock_guard lock(sink->mu);
  const auto client_end = base::to_socket_addr(client.local_endpoint());
  for (std::size_t k = 0; k < sink->taken.size(); ++k) {
    EXPECT_EQ(sink->taken[k], small_frame(2 * k)) << "frame " << 2 * k;
    EXPECT_EQ(sink->keys[k].protocol, corvane::endpoint::ConnectProtocol::TCP);
    EXPECT_EQ(base::canonical(sink->keys[k].peer_addr), base::canonical(client_end));
  }
}

}  // namespace
