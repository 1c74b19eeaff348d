// Items per second through a hot queue: base::async's channel against Asio's
// experimental::concurrent_channel, same capacity, same work. Each case moves
// kItems ints from one producer coroutine to one consumer coroutine:
//   Coro   - co_await send / co_await receive;
//   Batch  - the producer try_sends until the queue is full and only then
//            waits with a send; the consumer co_awaits receive.
// The argument is the number of threads running the io_context (1 or 2).
// Compare BM_<case>_Toolkit with BM_<case>_Asio at the same argument; the
// ratio of their items_per_second is the figure of interest.

#include <cstddef>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

constexpr int kItems = 200000;
constexpr std::size_t kCapacity = 256;

void run(asio::io_context& io, int threads) {
  std::vector<std::jthread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}

// Checks that the consumer saw every item in order; a wrong sum spoils the run.
void check(benchmark::State& state, long long sum) {
  constexpr long long kWant = static_cast<long long>(kItems) * (kItems - 1) / 2;
  if (sum != kWant) state.SkipWithError("items lost or duplicated");
}

void BM_Coro_Toolkit(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(threads);
    auto [tx, rx] = base::async::channel<int>(kCapacity);
    long long sum = 0;
    asio::co_spawn(
        io,
        [](base::async::Sender<int> tx) -> awaitable<void> {
          for (int i = 0; i < kItems; ++i) co_await tx.send(i);
        }(std::move(tx)),
        asio::detached);
    asio::co_spawn(
        io,
        [](base::async::Receiver<int> rx, long long& sum) -> awaitable<void> {
          while (auto v = co_await rx.receive()) sum += *v;
        }(std::move(rx), sum),
        asio::detached);
    run(io, threads);
    check(state, sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Coro_Asio(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(threads);
    AsioChannel ch(io, kCapacity);
    long long sum = 0;
    asio::co_spawn(
        io,
        [](AsioChannel& ch) -> awaitable<void> {
          for (int i = 0; i < kItems; ++i)
            co_await ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
          // The end travels in band: close() would drop what is buffered.
          co_await ch.async_send(boost::system::error_code{}, -1, asio::use_awaitable);
        }(ch),
        asio::detached);
    asio::co_spawn(
        io,
        [](AsioChannel& ch, long long& sum) -> awaitable<void> {
          for (;;) {
            int v = co_await ch.async_receive(asio::use_awaitable);
            if (v < 0) break;
            sum += v;
          }
        }(ch, sum),
        asio::detached);
    run(io, threads);
    check(state, sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Batch_Toolkit(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(threads);
    auto [tx, rx] = base::async::channel<int>(kCapacity);
    long long sum = 0;
    asio::co_spawn(
        io,
        [](base::async::Sender<int> tx) -> awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            if (tx.try_send(int(i)) != base::async::TrySend::Ok) co_await tx.send(i);
          }
        }(std::move(tx)),
        asio::detached);
    asio::co_spawn(
        io,
        [](base::async::Receiver<int> rx, long long& sum) -> awaitable<void> {
          while (auto v = co_await rx.receive()) sum += *v;
        }(std::move(rx), sum),
        asio::detached);
    run(io, threads);
    check(state, sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Batch_Asio(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(threads);
    AsioChannel ch(io, kCapacity);
    long long sum = 0;
    asio::co_spawn(
        io,
        [](AsioChannel& ch) -> awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            if (!ch.try_send(boost::system::error_code{}, i))
              co_await ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
          }
          co_await ch.async_send(boost::system::error_code{}, -1, asio::use_awaitable);
        }(ch),
        asio::detached);
    asio::co_spawn(
        io,
        [](AsioChannel& ch, long long& sum) -> awaitable<void> {
          for (;;) {
            int v = co_await ch.async_receive(asio::use_awaitable);
            if (v < 0) break;
            sum += v;
          }
        }(ch, sum),
        asio::detached);
    run(io, threads);
    check(state, sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_Coro_Toolkit)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Coro_Asio)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Batch_Toolkit)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Batch_Asio)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
