// Per-message cost of the protocol pieces that sit on packet paths: selective
// broadcast encode and target walk (no allocation), ARP reply building, and
// the checked decoders of punch info and node announcements.

#include <benchmark/benchmark.h>

#include "qel_core/ethernet/arp.h"
#include "qel_core/protocol/node_announcement.h"
#include "qel_core/protocol/peer_messages.h"
#include "qel_core/protocol/selective_broadcast.h"

namespace {

using namespace qel_core;

// Times make and encode together for 8 and for 255 targets with a 1400-byte payload, encoding into
// one 4096-byte buffer reused on every pass. The targets are 10.26.0.i for i from 0 to range-1, so
// with 255 the last octet runs 0 to 254 and uint8_t(i) never wraps.
void BM_SelectiveBroadcastEncode(benchmark::State& state) {
  std::vector<base::Ipv4> ips;
  for (int i = 0; i < state.range(0); ++i) ips.push_back(base::Ipv4(10, 26, 0, uint8_t(i)));
  std::vector<uint8_t> data(1400, 0x45);
  std::vector<uint8_t> out(4096);
  for (auto _ : state) {
    auto msg = protocol::SelectiveBroadcast::make(ips, data);
    benchmark::DoNotOptimize(msg.encode(out));
  }
}
BENCHMARK(BM_SelectiveBroadcastEncode)->Arg(8)->Arg(255);

// The message is encoded once before the loop, so each pass times only decode plus a full walk of
// the targets. Counting the walk into n and handing n to DoNotOptimize keeps the walk from being
// optimised away.
void BM_SelectiveBroadcastDecodeAndWalk(benchmark::State& state) {
  std::vector<base::Ipv4> ips;
  for (int i = 0; i < state.range(0); ++i) ips.push_back(base::Ipv4(10, 26, 0, uint8_t(i)));
  std::vector<uint8_t> data(1400, 0x45);
  auto msg = protocol::SelectiveBroadcast::make(ips, data);
  std::vector<uint8_t> bytes(msg.encoded_len());
  (void)msg.encode(bytes);
  const base::Ipv4Net own(base::Ipv4(10, 26, 0, 1), 24);
  for (auto _ : state) {
    auto view = protocol::SelectiveBroadcastView::decode(bytes);
    auto it = view->targets(own);
    size_t n = 0;
    while (it.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SelectiveBroadcastDecodeAndWalk)->Arg(8)->Arg(255);

// The request frame is built once outside the loop, so each pass times only build_arp_reply for
// 10.0.0.5.
void BM_ArpReply(benchmark::State& state) {
  std::vector<uint8_t> req = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x11, 0x22, 0x33, 0x44, 0x55,
                              0x66, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,
                              0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 10,   0,    0,    2,    0,
                              0,    0,    0,    0,    0,    10,   0,    0,    5};
  for (auto _ : state)
    benchmark::DoNotOptimize(ethernet::build_arp_reply(req, base::Ipv4(10, 0, 0, 5)));
}
BENCHMARK(BM_ArpReply);

// NatInfo is filled and encoded once, and the loop times only PunchInfo::decode of those bytes.
void BM_PunchInfoDecode(benchmark::State& state) {
  protocol::NatInfo nat;
  nat.public_ips = {base::Ipv4(1, 2, 3, 4)};
  nat.public_udp_ports = {40000, 40001};
  nat.local_ipv4s = {base::Ipv4(192, 168, 1, 2)};
  nat.local_udp_ports = {50000};
  nat.local_tcp_port = 50001;
  auto bytes = protocol::PunchInfo::encode(nat, 0x0F);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::PunchInfo::decode(bytes));
}
BENCHMARK(BM_PunchInfoDecode);

void BM_NodeAnnouncementDecode(benchmark::State& state) {
  protocol::NodeIdentityRecord id{"node", "2.0.11", "", {}};
  for (int i = 0; i < 8; ++i)
    id.advertised_subnets.push_back(base::Ipv4Net(base::Ipv4(10, uint8_t(i), 0, 0), 16));
  auto bytes = protocol::NodeAnnouncement::build(
      id, {base::Ipv4(10, 26, 0, 2), base::Ipv4(10, 26, 0, 3), base::Ipv4(10, 26, 0, 4)});
  for (auto _ : state)
    benchmark::DoNotOptimize(
        protocol::NodeAnnouncement::decode_checked(bytes, base::Ipv4(10, 26, 0, 9)));
}
BENCHMARK(BM_NodeAnnouncementDecode);

}  // namespace

// Supplies main, which runs each benchmark registered above with its arguments.
BENCHMARK_MAIN();
