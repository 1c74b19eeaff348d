// User-space stack throughput: 1,400-byte UDP datagrams from the input to the
// UDP endpoint and back out of the output, on one thread, against a plain
// copy of the same bytes in and out. The pipelined stream runs twice: with
// the span calls (the stack copies in and out) and with packets handed over
// in transmission buffers, as a device loop does.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/transmission_buffer.h"
#include "netstack/checksum.h"
#include "netstack/ipv4_header.h"
#include "netstack/stack.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr size_t kPayload = 1400;

std::vector<uint8_t> udp_packet(base::Ipv4 src, uint16_t sport, base::Ipv4 dst, uint16_t dport) {
  std::vector<uint8_t> p(20 + 8 + kPayload);
  for (size_t i = 0; i < kPayload; ++i) p[28 + i] = uint8_t(i * 7);
  uint8_t* u = p.data() + 20;
  size_t len = 8 + kPayload;
  u[0] = uint8_t(sport >> 8);
  u[1] = uint8_t(sport);
  u[2] = uint8_t(dport >> 8);
  u[3] = uint8_t(dport);
  u[4] = uint8_t(len >> 8);
  u[5] = uint8_t(len);
  uint16_t sum = netstack::ones_add(netstack::pseudo_header_sum(src, dst, 17, uint32_t(len)),
                                    netstack::ones_sum({u, len}));
  uint16_t c = uint16_t(~sum);
  u[6] = uint8_t(c >> 8);
  u[7] = uint8_t(c);
  netstack::HeaderFields f;
  f.src = src;
  f.dst = dst;
  f.proto = 17;
  f.id = 1;
  f.total_len = p.size();
  netstack::write_ipv4_header(p.data(), f);
  return p;
}

std::shared_ptr<netstack::Stack> make_stack(asio::io_context& ctx) {
  return *netstack::Stack::create(ctx.get_executor(), netstack::StackConfig::with_mtu(1500));
}

// One datagram at a time: every step waits for the previous one, so each
// hand-over between the caller and the stack's strand is a wake-up.
asio::awaitable<void> ping_pong(benchmark::State& state, netstack::Stack& stack,
                                netstack::UdpEndpoint ep, std::vector<uint8_t> pkt) {
  auto input = stack.input();
  auto output = stack.output();
  std::vector<uint8_t> buf(65536);
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    if (!co_await input.send(pkt)) break;
    auto r = co_await ep.recv(buf);
    if (!r) break;
    if (!co_await ep.send_from_to({buf.data(), r->length}, r->dst, r->src)) break;
    auto n = co_await output.recv(out, 16);
    if (!n) break;
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_UdpPingPong(benchmark::State& state) {
  asio::io_context ctx(1);
  auto stack = make_stack(ctx);
  auto ep = *stack->open_udp();
  auto pkt = udp_packet(base::Ipv4(10, 99, 0, 1), 40000, base::Ipv4(192, 168, 77, 53), 53);
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await ping_pong(state, *stack, ep, pkt);
        done = true;
      },
      asio::detached);
  while (!done) ctx.run_one();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
  if (stack->stats().rx_delivered != uint64_t(state.iterations())) {
    state.SkipWithError("datagrams lost");
  }
  stack->close();
  ctx.restart();
  ctx.poll();
}
BENCHMARK(BM_UdpPingPong);

// A steady stream: a feeder, an echo task and an output reader run at once on
// one thread, as they do in a NAT under load; up to `kWindow` datagrams are
// in flight, so the queues hand over batches.
constexpr int kBatch = 4096;
constexpr int kWindow = 256;

struct Pipeline {
  int sent = 0;
  int drained = 0;
  bool failed = false;
};

template <bool kBuffers>
asio::awaitable<void> feed(netstack::StackInput input, std::vector<uint8_t> pkt, Pipeline& p) {
  auto ex = co_await asio::this_coro::executor;
  while (p.sent < kBatch && !p.failed) {
    if (p.sent - p.drained >= kWindow) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if constexpr (kBuffers) {
      // The device read: the packet lands in a buffer behind head room.
      auto b = base::TransmissionBuffer::for_overwrite(
          base::kOutboundBufferSize, base::kOutboundHeadRoom, base::kOutboundHeadRoom + pkt.size());
      std::memcpy(b.as_mut_slice().data(), pkt.data(), pkt.size());
      if (!co_await input.send(std::move(b))) p.failed = true;
    } else {
      if (!co_await input.send(pkt)) p.failed = true;
    }
    ++p.sent;
  }
}

asio::awaitable<void> echo(netstack::UdpEndpoint ep, Pipeline& p) {
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < kBatch && !p.failed; ++i) {
    auto r = co_await ep.recv(buf);
    if (!r || !co_await ep.send_from_to({buf.data(), r->length}, r->dst, r->src)) p.failed = true;
  }
}

template <bool kBuffers>
asio::awaitable<void> drain(netstack::StackOutput output, Pipeline& p) {
  std::vector<uint8_t> out(2048);
  while (p.drained < kBatch && !p.failed) {
    if constexpr (kBuffers) {
      auto b = co_await output.recv();
      if (!b) p.failed = true;
      benchmark::DoNotOptimize(b);
    } else {
      if (!co_await output.recv(out, 16)) p.failed = true;
      benchmark::DoNotOptimize(out.data());
    }
    ++p.drained;
  }
}

template <bool kBuffers>
void pipelined(benchmark::State& state) {
  asio::io_context ctx(1);
  auto stack = make_stack(ctx);
  auto ep = *stack->open_udp();
  auto pkt = udp_packet(base::Ipv4(10, 99, 0, 1), 40000, base::Ipv4(192, 168, 77, 53), 53);
  for (auto _ : state) {
    Pipeline p;
    asio::co_spawn(ctx, feed<kBuffers>(stack->input(), pkt, p), asio::detached);
    asio::co_spawn(ctx, echo(ep, p), asio::detached);
    asio::co_spawn(ctx, drain<kBuffers>(stack->output(), p), asio::detached);
    while (p.drained < kBatch && !p.failed) ctx.run_one();
    if (p.failed) state.SkipWithError("stack failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(int64_t(state.iterations() * kBatch * kPayload));
  if (stack->stats().rx_queue_full != 0) state.SkipWithError("datagrams dropped");
  stack->close();
  ctx.restart();
  ctx.poll();
}
void BM_UdpPipelined(benchmark::State& state) { pipelined<false>(state); }
BENCHMARK(BM_UdpPipelined)->Unit(benchmark::kMillisecond);
void BM_UdpPipelinedBuffers(benchmark::State& state) { pipelined<true>(state); }
BENCHMARK(BM_UdpPipelinedBuffers)->Unit(benchmark::kMillisecond);

// The same bytes copied once in and once out, with nothing else done.
void BM_PlainCopy(benchmark::State& state) {
  auto pkt = udp_packet(base::Ipv4(10, 99, 0, 1), 40000, base::Ipv4(192, 168, 77, 53), 53);
  std::vector<uint8_t> mid(2048);
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    std::memcpy(mid.data(), pkt.data(), pkt.size());
    benchmark::ClobberMemory();
    std::memcpy(out.data() + 16, mid.data(), pkt.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * kPayload));
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
