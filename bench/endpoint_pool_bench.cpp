// Datagrams per second through the endpoint pool (Tunnel::send on one pool,
// Tunnel::recv on another, 1400-byte datagrams over loopback) against bare
// sendmmsg/recvmmsg on the very same two sockets, measured in the same run.
// The bare case runs first; then the sockets are handed to two pools. Both
// cases keep at most `kWindow` datagrams in flight so that the kernel does
// not drop them, and report the datagrams that arrived.
//
// Every allocation of the process is counted (global operator new is replaced
// here); the pool case reports allocations per datagram received, which
// includes the bench's own sending side.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <semaphore>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/channel.h"
#include "corvane/endpoint/pool.h"
#include "corvane/socket/socket.h"

#include "support/allocation_counter.h"

namespace {

namespace asio = boost::asio;
using base::SocketAddr;
using base::async::Receiver;
using base::async::Sender;
using corvane::endpoint::EndpointPool;
using corvane::endpoint::Payload;
using corvane::endpoint::Tunnel;
using Clock = std::chrono::steady_clock;

// Each iteration sends kBurst datagrams of kDatagram bytes with at most kWindow unacknowledged;
// the receiving side returns one token per kCredit arrivals, and each token lets 16 more go. The
// bare case sends kBatch datagrams per sendmmsg call and reads up to kBatch per recvmmsg call.
constexpr std::size_t kDatagram = 1400;
constexpr std::size_t kBurst = 20000;
constexpr std::size_t kWindow = 100;
constexpr std::size_t kBatch = 32;
constexpr std::size_t kCredit = 16;

// Waits until `done` reaches `target` or nothing has arrived for a while.
std::size_t wait_for(const std::atomic<std::size_t>& done, std::size_t target) {
  // The 20 ms silence timer restarts whenever the count moves, so a slow but steady tail is still
  // awaited. The result can be below `target`; for example, 19980 of 20000 means 20 datagrams were
  // lost.
  std::size_t last = done.load();
  auto since = Clock::now();
  while (done.load() < target) {
    std::this_thread::yield();
    const std::size_t now = done.load();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since > std::chrono::milliseconds(20)) {
      break;  // the rest was lost
    }
  }
  return done.load();
}

// Shared by both benchmarks through setup(): two loopback UDP sockets bound to port 0 with 8 MiB
// buffers, an io_context run by two threads, and, once start_pools has run, the two pools and the
// tunnel from A to B. The work guard keeps io.run from returning while nothing is queued.
struct Setup {
  Setup() : guard(io.get_executor()) {
    const SocketAddr lo(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto a = corvane::socket::create_main_udp_socket(io.get_executor(), lo, std::nullopt);
    auto b = corvane::socket::create_main_udp_socket(io.get_executor(), lo, std::nullopt);
    sock_a.emplace(std::move(*a));
    sock_b.emplace(std::move(*b));
    for (auto* s : {&*sock_a, &*sock_b}) {
      // 8 << 20 is 8 MiB. On Linux, SO_RCVBUFFORCE needs CAP_NET_ADMIN, so when it fails the plain
      // SO_RCVBUF is used instead, which the kernel caps at rmem_max.
      const int size = 8 << 20;
      if (::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    }
    // Read after binding, because port 0 leaves the choice of port to the kernel.
    addr_a = sock_a->local_endpoint();
    addr_b = sock_b->local_endpoint();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The pools are closed first. io.stop() then makes run() return on both threads even with the
  // detached receive loop still pending, so the joins do not hang.
  ~Setup() {
    if (pool_a) pool_a->close();
    if (pool_b) pool_b->close();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Hands both sockets to pools and opens a tunnel from A to B.
  void start_pools() {
    // Repeated calls do nothing, since the sockets have already been moved into the pools.
    if (pool_a) return;
    auto make = [&](asio::ip::udp::socket s, std::optional<Receiver<Tunnel>>& rx) {
      auto [tx, r] = base::async::channel<Tunnel>(512);
      rx.emplace(std::move(r));
      auto p = EndpointPool::create(
          io.get_executor(), EndpointPool::Parts{std::move(s), std::nullopt, std::move(tx), nullptr,
                                                 4096, std::size_t{8} << 20, nullptr});
      (void)p->register_udp_sockets();
      return p;
    };
    // This moves the sockets out of sock_a and sock_b, so the bare benchmark, which uses their
    // native handles, has to run before this.
    pool_a = make(std::move(*sock_a), incoming_a);
    pool_b = make(std::move(*sock_b), incoming_b);
    // The one-byte hello from B lets pool A see a new peer and deliver a tunnel on incoming_a. A's
    // one-byte reply does the same for B. Both tunnels therefore exist before any timing starts.
    const uint8_t hello[] = {0};
    (void)pool_b->send_on_main_socket(hello, addr_a);
    auto f = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto t = co_await incoming_a->receive();
          tunnel_a.emplace(std::move(*t));
          (void)co_await tunnel_a->recv();  // the hello
          Payload one = corvane::codec::new_payload(1);
          (void)co_await tunnel_a->send(std::move(one));
          auto tb = co_await incoming_b->receive();
          tunnel_b.emplace(std::move(*tb));
          (void)co_await tunnel_b->recv();
        },
        asio::use_future);
    // Blocks the main thread until the coroutine running on the io threads has set up both
    // tunnels.
    f.get();
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          while (auto p = co_await tunnel_b->recv()) {
            // fetch_add returns the count before this arrival, so a token is sent on the 16th,
            // 32nd and every further 16th datagram. The loop ends when recv yields nothing.
            if (pool_received.fetch_add(1) % kCredit == kCredit - 1) credit_tx.try_send(1);
          }
        },
        asio::detached);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::optional<asio::ip::udp::socket> sock_a, sock_b;
  SocketAddr addr_a, addr_b;
  std::shared_ptr<EndpointPool> pool_a, pool_b;
  std::optional<Receiver<Tunnel>> incoming_a, incoming_b;
  std::optional<Tunnel> tunnel_a, tunnel_b;
  // Counts across all iterations; each iteration takes its own share by subtracting a snapshot.
  std::atomic<std::size_t> pool_received{0};
  std::pair<Sender<int>, Receiver<int>> credits = base::async::channel<int>(1 << 16);
  // These references point into `credits`, which is declared above them and therefore initialized
  // first.
  Sender<int>& credit_tx = credits.first;
  Receiver<int>& credit_rx = credits.second;
};

// The function-local static is built on first use and lives until exit, so both benchmarks share
// the same sockets.
Setup& setup() {
  static Setup s;
  return s;
}

// Read by main after the runs; -1 means no allocation figure was taken.
double g_bare_rate = 0, g_pool_rate = 0, g_pool_allocs = -1;

void BM_BareSendmmsgRecvmmsg(benchmark::State& state) {
  auto& s = setup();
  const int fa = s.sock_a->native_handle();
  const int fb = s.sock_b->native_handle();
  std::vector<uint8_t> out(kDatagram * kBatch, 0x5A);
  std::vector<iovec> siov(kBatch);
  std::vector<mmsghdr> smsg(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    siov[i] = {out.data() + i * kDatagram, kDatagram};
    std::memset(&smsg[i], 0, sizeof(mmsghdr));
    smsg[i].msg_hdr.msg_iov = &siov[i];
    smsg[i].msg_hdr.msg_iovlen = 1;
    // The const_cast is needed because msg_name is a non-const pointer. Every message in the batch
    // is addressed to B.
    smsg[i].msg_hdr.msg_name = const_cast<sockaddr*>(s.addr_b.data());
    smsg[i].msg_hdr.msg_namelen = static_cast<socklen_t>(s.addr_b.size());
  }
  std::size_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> received{0};
    std::atomic<bool> stop{false};
    std::counting_semaphore<1 << 20> credits{0};
    std::thread rx([&] {
      // The receiving side reads as the pool's read task does: 32 buffers
      // of 4096 bytes per call, each datagram read in place.
      std::vector<uint8_t> in(4096 * kBatch);
      std::vector<iovec> riov(kBatch);
      std::vector<sockaddr_storage> from(kBatch);
      std::vector<mmsghdr> rmsg(kBatch);
      // recvmmsg overwrites msg_namelen and msg_len, so the headers are rebuilt before each call.
      while (!stop.load()) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          riov[i] = {in.data() + i * 4096, 4096};
          std::memset(&rmsg[i], 0, sizeof(mmsghdr));
          rmsg[i].msg_hdr.msg_iov = &riov[i];
          rmsg[i].msg_hdr.msg_iovlen = 1;
          rmsg[i].msg_hdr.msg_name = &from[i];
          rmsg[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        // MSG_DONTWAIT keeps the call from blocking. When nothing arrives, the 5 ms poll bounds
        // how long a set stop flag goes unseen.
        const int n = ::recvmmsg(fb, rmsg.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
          pollfd p{fb, POLLIN, 0};
          ::poll(&p, 1, 5);
          continue;
        }
        benchmark::DoNotOptimize(in.data());
        const std::size_t before = received.fetch_add(std::size_t(n));
        // Releases one token for each multiple of kCredit that the count crosses. For example,
        // before=10 and n=20 gives k from 0 up to 30/16=1, so one token is released for passing
        // 16. Across the whole run this is one token per 16 datagrams.
        for (std::size_t k = before / kCredit; k < (before + n) / kCredit; ++k) credits.release();
      }
    });
    const auto t0 = Clock::now();
    std::size_t sent = 0;
    // Refills whenever fewer than kBatch credits are left, because each call sends a whole batch.
    // kCredit is added even when the 20 ms wait times out, so tokens lost along with their
    // datagrams cannot stall the sender.
    std::ptrdiff_t credit = kWindow;
    while (sent < kBurst) {
      // Same window and credit tokens as the pool case.
      while (credit < std::ptrdiff_t(kBatch)) {
        (void)credits.try_acquire_for(std::chrono::milliseconds(20));
        credit += kCredit;
      }
      // With all 32 sent each time, 625 calls reach kBurst exactly. A partial send can make `sent`
      // overshoot.
      const int n = ::sendmmsg(fa, smsg.data(), kBatch, 0);
      if (n > 0) {
        sent += std::size_t(n);
        credit -= n;
      }
    }
    // If datagrams were lost, the 20 ms of silence that wait_for needs before giving up falls
    // inside the timed span.
    const std::size_t got = wait_for(received, sent);
    const auto t1 = Clock::now();
    // The receiver thread is stopped after t1, so its shutdown is not timed.
    stop = true;
    rx.join();
    total += got;
    seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Datagrams received, divided by the time summed over all iterations.
  g_bare_rate = double(total) / seconds;
  state.counters["datagrams/s"] = g_bare_rate;
  // Counts kBurst per iteration minus what arrived.
  state.counters["lost"] = double(kBurst * state.iterations() - total);
  state.SetItemsProcessed(int64_t(total));
}

void BM_EndpointPool(benchmark::State& state) {
  auto& s = setup();
  s.start_pools();
  std::size_t total = 0;
  double seconds = 0;
  // The first iteration warms the block caches up and is left out of the count.
  std::size_t allocations = 0, counted = 0;
  bool warm = false;
  for (auto _ : state) {
    // Snapshot of the running count, taken because pool_received never resets.
    const std::size_t base = s.pool_received.load();
    // The counter is process-wide, so the io threads' sending and receiving are included too.
    const std::size_t allocs_before = bench::allocation_count();
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> sending{true};
    const auto t0 = Clock::now();
    asio::co_spawn(
        s.io,
        [&]() -> asio::awaitable<void> {
          // Same window as the bare case. The receiving side hands back one
          // credit token per kCredit datagrams; the sender sleeps on them.
          while (s.credit_rx.try_receive()) {
          }
          std::size_t credit = kWindow;
          for (std::size_t i = 0; i < kBurst; ++i) {
            // Takes a waiting token without suspending if one is there. Otherwise it waits up to
            // 20 ms, and adds kCredit whether or not a token came.
            if (credit == 0) {
              if (!s.credit_rx.try_receive()) {
                (void)co_await s.credit_rx.receive_for(std::chrono::milliseconds(20));
              }
              credit += kCredit;
            }
            --credit;
            // Each datagram gets a fresh payload, so its allocation shows up in the count.
            Payload datagram = corvane::codec::new_payload(kDatagram);
            std::memset(datagram.as_mut_slice().data(), 0x5A, kDatagram);
            (void)co_await s.tunnel_a->send(std::move(datagram));
            sent.fetch_add(1);
          }
          sending = false;
        },
        asio::detached);
    while (sending.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Wait for the tail to arrive (or be lost).
    std::size_t last = s.pool_received.load();
    auto since = Clock::now();
    // The same tail wait as wait_for, but measured from this iteration's base.
    while (s.pool_received.load() - base < kBurst) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      const std::size_t now = s.pool_received.load();
      if (now != last) {
        last = now;
        since = Clock::now();
      } else if (Clock::now() - since > std::chrono::milliseconds(20)) {
        break;
      }
    }
    const auto t1 = Clock::now();
    const std::size_t got = s.pool_received.load() - base;
    // The first iteration counts toward the rate but not toward the allocations.
    if (warm) {
      allocations += bench::allocation_count() - allocs_before;
      counted += got;
    }
    warm = true;
    total += got;
    seconds += std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  g_pool_rate = double(total) / seconds;
  // Stays -1 when only one iteration ran, since that iteration is left out.
  g_pool_allocs = counted ? double(allocations) / double(counted) : -1;
  state.counters["datagrams/s"] = g_pool_rate;
  state.counters["allocs/datagram"] = g_pool_allocs;
  state.counters["lost"] = double(kBurst * state.iterations() - total);
  state.SetItemsProcessed(int64_t(total));
}

// Registration order makes the bare case run first, which start_pools requires.
BENCHMARK(BM_BareSendmmsgRecvmmsg)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndpointPool)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main is used so the pool-to-bare ratio can be printed after all benchmarks; for
// example, 400000 / 500000 datagrams/s prints 0.80.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_bare_rate > 0 && g_pool_rate > 0) {
    std::printf("endpoint pool / bare sendmmsg+recvmmsg: %.0f / %.0f datagrams/s = %.2f\n",
                g_pool_rate, g_bare_rate, g_pool_rate / g_bare_rate);
  }
  if (g_pool_allocs >= 0) {
    std::printf(
        "endpoint pool allocations per datagram (sending side included, "
        "after the first round): %.4f\n",
        g_pool_allocs);
  }
  benchmark::Shutdown();
  return 0;
}
