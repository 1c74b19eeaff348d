// The IP stack as a device feeds it: a live stack on a virtual clock, with
// every endpoint open and served (UDP, ICMP and raw receivers, a TCP listener
// whose connections are read and written), takes a script of steps:
//   0 <len:2> <bytes>  one IPv4 packet (step bit 4: the harness fixes the
//                      header's version, length and checksums first)
//   1 <n>              the clock moves n * 100 ms (fragment and TCP timers)
//   2 <n>              every accepted connection writes n * 64 bytes
//   3 <b>              every accepted connection half-closes (b odd: resets)
// The selector picks the MTU and whether checksums are verified. Whatever
// the stack sends is taken off its output as it comes.

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/ones_sum.h"
#include "fuzz/fuzz_target.h"
#include "netstack/checksum.h"
#include "netstack/stack.h"

namespace asio = boost::asio;

namespace {

// What the connections of one run share with their tasks.
struct Connections {
  std::vector<netstack::TcpStream> streams;
};

asio::awaitable<void> drain_output(netstack::StackOutput out) {
  for (;;) {
    auto pkt = co_await out.recv();
    if (!pkt) co_return;
  }
}

template <class Endpoint>
asio::awaitable<void> drain_endpoint(Endpoint ep) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await ep.recv(buf);
    if (!r) co_return;
  }
}

asio::awaitable<void> read_stream(netstack::TcpStream s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) co_return;
  }
}

asio::awaitable<void> accept_loop(netstack::TcpListener l, std::shared_ptr<Connections> conns,
                                  asio::any_io_executor ex) {
  for (;;) {
    auto a = co_await l.accept();
    if (!a) co_return;
    conns->streams.push_back(a->stream);
    asio::co_spawn(ex, read_stream(a->stream), asio::detached);
  }
}

asio::awaitable<void> write_stream(netstack::TcpStream s, size_t n) {
  std::vector<uint8_t> data(n, 0x5a);
  (void)co_await s.write_all(data);
}

void settle(asio::io_context& ctx) {
  for (int i = 0; i < 8; ++i) {
    ctx.restart();
    ctx.poll();
  }
}

// Makes an IPv4 header (and a UDP, TCP or ICMP message after it) consistent
// with the packet's length so that the bytes reach the stages behind the
// checks.
void fix_packet(std::vector<uint8_t>& p) {
  if (p.size() < 20) return;
  p[0] = uint8_t(0x40 | std::max<uint8_t>(p[0] & 0x0f, 5));
  const size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (ihl > p.size()) return;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[10] = p[11] = 0;
  const uint16_t hc = netstack::internet_checksum(std::span<const uint8_t>(p).first(ihl));
  p[10] = uint8_t(hc >> 8);
  p[11] = uint8_t(hc);
  // Only an unfragmented datagram carries its whole transport message.
  if ((p[6] & 0x3f) != 0 || p[7] != 0) return;
  std::span<uint8_t> seg = std::span<uint8_t>(p).subspan(ihl);
  const uint8_t proto = p[9];
  size_t at = 0;
  if (proto == 17 && seg.size() >= 8) {
    seg[4] = uint8_t(seg.size() >> 8);
    seg[5] = uint8_t(seg.size());
    at = 6;
  } else if (proto == 6 && seg.size() >= 20) {
    at = 16;
  } else if (proto == 1 && seg.size() >= 4) {
    seg[2] = seg[3] = 0;
    const uint16_t c = netstack::internet_checksum(seg);
    seg[2] = uint8_t(c >> 8);
    seg[3] = uint8_t(c);
    return;
  } else {
    return;
  }
  seg[at] = seg[at + 1] = 0;
  const base::Ipv4 src = base::Ipv4::from_bytes(&p[12]);
  const base::Ipv4 dst = base::Ipv4::from_bytes(&p[16]);
  uint16_t c = uint16_t(~base::ones_add(
      netstack::pseudo_header_sum(src, dst, proto, uint32_t(seg.size())), base::ones_sum(seg)));
  if (proto == 17 && c == 0) c = 0xffff;
  seg[at] = uint8_t(c >> 8);
  seg[at + 1] = uint8_t(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  asio::io_context ctx;
  auto clock = std::make_shared<netstack::ManualClock>();
  netstack::StackConfig cfg = netstack::StackConfig::with_mtu((sel & 2) ? 576 : 1380);
  cfg.verify_checksums = (sel & 1) != 0;
  // Small queues so that the limits are reached within one input.
  cfg.main_queue = 64;
  cfg.output_queue = 64;
  cfg.udp_queue = cfg.icmp_queue = cfg.raw_queue = 8;
  cfg.accept_queue = 4;
  cfg.tcp_max_half_open = 8;
  cfg.reassembly_memory = 64 * 1024;
  auto stack = netstack::Stack::create(ctx.get_executor(), cfg, clock);
  if (!stack) __builtin_trap();
  auto conns = std::make_shared<Connections>();
  {
    auto udp = (*stack)->open_udp();
    auto icmp = (*stack)->open_icmp();
    auto raw = (*stack)->open_raw();
    auto listener = (*stack)->listen_tcp();
    if (!udp || !icmp || !raw || !listener) __builtin_trap();
    asio::co_spawn(ctx, drain_output((*stack)->output()), asio::detached);
    asio::co_spawn(ctx, drain_endpoint(*udp), asio::detached);
    asio::co_spawn(ctx, drain_endpoint(*icmp), asio::detached);
    asio::co_spawn(ctx, drain_endpoint(*raw), asio::detached);
    asio::co_spawn(ctx, accept_loop(*listener, conns, ctx.get_executor()), asio::detached);
  }
  settle(ctx);
  const auto input = (*stack)->input();
  std::vector<uint8_t> packet;
  while (!in.empty()) {
    const uint8_t step = fuzz::take_selector(in);
    switch (step & 3) {
      case 0: {
        if (in.size() < 2) return 0;
        const size_t len = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
        packet.assign(in.begin() + 2, in.begin() + 2 + long(len));
        in = in.subspan(2 + len);
        if (step & 0x10) fix_packet(packet);
        base::TransmissionBuffer buf(packet.size());
        std::copy(packet.begin(), packet.end(), buf.as_mut_slice().begin());
        (void)input.try_send(buf);
        break;
      }
      case 1:
        clock->advance(std::chrono::milliseconds(100) * fuzz::take_selector(in));
        break;
      case 2: {
        const size_t n = size_t(fuzz::take_selector(in)) * 64;
        for (const auto& s : conns->streams)
          asio::co_spawn(ctx, write_stream(s, n), asio::detached);
        break;
      }
      case 3: {
        const bool reset = fuzz::take_selector(in) & 1;
        for (const auto& s : conns->streams) {
          if (reset)
            s.abort();
          else
            (void)s.shutdown_write();
        }
        break;
      }
    }
    settle(ctx);
  }
  conns->streams.clear();
  (*stack)->close();
  settle(ctx);
  return 0;
}
