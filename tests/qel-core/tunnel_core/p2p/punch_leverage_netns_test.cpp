// What one punch message from a peer makes this node send, counted by the
// kernel: a symmetric-NAT node (82 assistant sockets) in a network namespace
// of its own whose every route ends in a veth pair, so that datagrams aimed
// at any address are counted and dropped there. Nothing ever answers, so
// every datagram counted went toward an address that never answered.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corvane-core/runtime.h"
#include "corvane/endpoint/service.h"
#include "corvane/punch/puncher.h"
#include "qel-core/tunnel_core/p2p/punch_fixture.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/transport/punch.h"
#include "support/eventually.h"

namespace qel_core::tunnel_core::p2p::transport {
namespace {

using namespace std::chrono_literals;

// UDP datagrams sent from the calling thread's network namespace.
uint64_t udp_out_datagrams() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::getline(in, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "OutDatagrams") return std::stoull(value);
  }
  return 0;
}

// A description as large as the caps let a punch use: a symmetric NAT with 8
// public addresses, 16 known ports each, 16 local addresses x 96 ports.
PunchInfoRecord full_description(bool lan_locals) {
  PunchInfoRecord r;
  auto& n = r.nat_info;
  n.nat_type = protocol::NatType::Symmetric;
  for (uint8_t i = 1; i <= 8; ++i) n.public_ips.push_back(base::Ipv4(1, 0, 0, i));
  for (uint16_t i = 0; i < 16; ++i) {
    n.public_udp_ports.push_back(uint16_t(20000 + 1000 * i));
    n.stun_mapped_ports.push_back(uint16_t(20500 + 1000 * i));
    n.local_ipv4s.push_back(lan_locals ? base::Ipv4(10, 1, 0, uint8_t(i + 1))
                                       : base::Ipv4(2, 0, 0, uint8_t(i + 1)));
  }
  for (uint16_t i = 0; i < 96; ++i) n.local_udp_ports.push_back(uint16_t(30000 + i));
  n.public_port_range = 20;
  r.punch_modes = protocol::kAllPunchModes;
  return r;
}

struct Figures {
  uint64_t unsolicited = 0;
  uint64_t answer_lan_locals = 0;
  uint64_t answer_foreign_locals = 0;
  uint64_t start1_fresh = 0;
  uint64_t start1_hundred = 0;
  size_t hundred_answered = 0;
  size_t assistants = 0;
  corvane::punch::SendLimits limits;
  std::string error;
};

// Runs on a thread that has entered a fresh network namespace; the runtime's
// threads, started here, live in it too.
void measure(Figures& out) {
  if (::unshare(CLONE_NEWNET) != 0) {
    out.error = "unshare(CLONE_NEWNET) failed (needs root)";
    return;
  }
  // Every destination goes to one gateway with a fixed neighbour entry on a
  // veth pair whose far end drops what it gets: nothing waits for ARP.
  const int rc = std::system(
      "ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && "
      "ip link set q0 up && ip addr add 10.200.0.1/24 dev q0 && "
      "ip neigh add 10.200.0.2 lladdr 02:00:00:00:00:02 dev q0 nud permanent && "
      "ip route add default via 10.200.0.2");
  if (rc != 0) {
    out.error = "namespace set-up failed";
    return;
  }
  corvane_test::Runtime rt{2};
  auto config = corvane::socket::Config::for_instance(0, std::nullopt, std::nullopt, std::nullopt);
  config.enable_ipv6 = false;
  auto started = rt.run([&]() { return corvane::endpoint::EndpointService::start(config); });
  if (!started) {
    out.error = started.error().full();
    return;
  }
  auto endpoint = std::move(*started);
  if (auto r = endpoint->pool->apply_nat_model(corvane::endpoint::NatType::Symmetric, config); !r) {
    out.error = r.error().full();
    return;
  }
  out.assistants = endpoint->pool->assistant_socket_count();

  base::async::StopSource stop;
  corvane::punch::Puncher::Options options;
  options.timings.send_pace = 0ms;
  options.timings.tcp_timeout = 50ms;
  options.timings.tcp_local_timeout = 50ms;
  // The node-wide rate runs on a clock the test moves.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
      std::chrono::steady_clock::time_point{} + 1h);
  options.clock = [now] { return now->load(); };
  out.limits = options.limits;
  auto puncher = corvane::punch::Puncher::create(endpoint->pool, config, stop.token(), options);
  auto nat = std::make_shared<core::NatContext>();
  auto slot = core::new_shared_virtual_net_slot();
  slot->set(protocol::VirtualNetInfo::make(base::Ipv4(10, 0, 0, 1), 24));
  PunchDispatcherDeps d;
  d.net = slot;
  d.nat = nat;
  d.sealer = PacketSealer{nullptr, std::make_shared<crypto::SequenceCounter>(1)};
  d.settings = punch_test::settings_with();
  d.engine = make_puncher_engine(puncher);
  d.network_code = "code";
  d.executor = rt.executor();
  d.stop = stop.token();
  d.timings.answer_delay = 0ms;
  PunchDispatcher dispatcher(std::move(d));

  auto count = [&](base::Ipv4 peer, bool ask, const PunchInfoRecord& info) -> uint64_t {
    *now = now->load() + 10s;  // the rate's allowance saved up again
    if (ask) nat->try_punch(peer);
    const uint64_t before = udp_out_datagrams();
    if (auto r = dispatcher.on_punch_start2(peer, info); !r) out.error = r.error().full();
    // Done once the punch gave its permit back.
    support::eventually([&] { return dispatcher.permits_available() == kPunchPermits; });
    return udp_out_datagrams() - before;
  };
  out.unsolicited = count(base::Ipv4(10, 0, 0, 2), false, full_description(false));
  out.answer_lan_locals = count(base::Ipv4(10, 0, 0, 3), true, full_description(true));
  out.answer_foreign_locals = count(base::Ipv4(10, 0, 0, 4), true, full_description(false));
  // PunchStart1 from a source never seen: answered, and punched within
  // the limit of one punch.
  {
    *now = now->load() + 10s;
    const uint64_t before = udp_out_datagrams();
    auto r = dispatcher.on_punch_start1(base::Ipv4(10, 0, 0, 5), full_description(false));
    if (!r) out.error = r.error().full();
    support::eventually([&] { return dispatcher.permits_available() == kPunchPermits; });
    out.start1_fresh = udp_out_datagrams() - before;
  }
  // 100 sources, one PunchStart1 each within one second of the rate's clock;
  // each punch runs to its end before the next message, so every one of them
  // is answered and only the node-wide rate holds them back.
  {
    *now = now->load() + 10s;
    const uint64_t before = udp_out_datagrams();
    for (int i = 0; i < 100; ++i) {
      auto r = dispatcher.on_punch_start1(base::Ipv4(10, 0, 0, uint8_t(10 + i)),
                                          full_description(false));
      if (!r) out.error = r.error().full();
      if (r && *r) ++out.hundred_answered;
      support::eventually([&] { return dispatcher.permits_available() == kPunchPermits; });
      *now = now->load() + 10ms;
    }
    out.start1_hundred = udp_out_datagrams() - before;
  }
  stop.request_stop();
  endpoint->pool->close();
}

// Datagrams sent per punch message. PunchStart2: none when it answers no
// request of ours; when it does, the "local" candidates count only if they
// are LAN addresses. PunchStart1 is answered, but its punch stays within the
// limit of one punch, and a stream of them from fresh sources within the
// node-wide rate.
TEST(PunchLeverage, DatagramsSentPerPunchMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Figures f;
  std::thread t([&f] { measure(f); });
  t.join();
  ASSERT_TRUE(f.error.empty()) << f.error;
  std::printf("assistant sockets: %zu\n", f.assistants);
  std::printf("datagrams per unsolicited PunchStart2: %llu\n",
              static_cast<unsigned long long>(f.unsolicited));
  std::printf("datagrams per answering PunchStart2, 16 LAN x 96 local candidates: %llu\n",
              static_cast<unsigned long long>(f.answer_lan_locals));
  std::printf("datagrams per answering PunchStart2, 16 non-LAN x 96 local candidates: %llu\n",
              static_cast<unsigned long long>(f.answer_foreign_locals));
  std::printf("datagrams per unsolicited PunchStart1, fresh source: %llu\n",
              static_cast<unsigned long long>(f.start1_fresh));
  std::printf("datagrams for 100 PunchStart1 from 100 sources in 1 s: %llu (%zu answered)\n",
              static_cast<unsigned long long>(f.start1_hundred), f.hundred_answered);
  EXPECT_EQ(f.unsolicited, 0u);
  EXPECT_GT(f.answer_lan_locals, 0u);
  EXPECT_GT(f.answer_foreign_locals, 0u);
  const uint64_t per_punch = f.limits.per_punch;
  EXPECT_LE(f.answer_lan_locals, per_punch);
  EXPECT_LE(f.answer_foreign_locals, per_punch);
  EXPECT_GT(f.start1_fresh, 0u);
  EXPECT_LE(f.start1_fresh, per_punch);
  EXPECT_LE(f.start1_fresh, 10000u);
  EXPECT_EQ(f.hundred_answered, 100u);
  // What the rate allows in one second: the saved-up burst and one second's worth.
  EXPECT_LE(f.start1_hundred, uint64_t(f.limits.burst + f.limits.per_second));
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p::transport
