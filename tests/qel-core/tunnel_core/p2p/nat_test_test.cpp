/*
 * Runs the NAT test and the public address tasks against local STUN responders on loopback
 * addresses, and checks what they leave in a shared NatContext. run_nat_test sorts the NAT into
 * Cone or Symmetric by whether the mapped port differs between the primary server and the
 * alternate it names, and keep_learned_ports decides which ports learned since the last record
 * survive a rerun. nat_test_loop and wait_or_change repeat the test when the STUN list or the
 * punching setting changes. query_public_addr sends UDP binding requests through the endpoint pool
 * and registers them in OutstandingRequests; the answers come back as tunnels and each matches
 * once. tcp_nat_test_task queries two TCP servers from the listener's own port and records the
 * public port only when they agree.
 */
#include "qel_core/tunnel_core/p2p/transport/nat_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "corvane-core/runtime.h"
#include "corvane/endpoint/service.h"
#include "corvane/socket/socket.h"
#include "qel-core/tunnel_core/p2p/loopback_endpoint.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "support/addr_literals.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/stun_responder.h"

namespace {

namespace asio = boost::asio;
namespace stun = corvane::stun;
using namespace std::chrono_literals;
using base::SocketAddr;
using qel_core::core::NatContext;
using qel_core::core::RuntimeSettings;
using qel_core::core::RuntimeSettingsHandle;
using qel_core::protocol::NatInfo;
using qel_core::protocol::NatType;
using test_support::StunResponder;
namespace transport = qel_core::tunnel_core::p2p::transport;

// Every responder reports this global address as the mapped IP; NatContext ignores loopback
// addresses.
const auto kPublic = asio::ip::make_address("11.0.0.101");
using support::ip;
using support::sa;

using support::eventually;

// With a changed address, the responder points to an alternate server so the test can query a
// second address. Without one, the change-address attribute is left out.
StunResponder::Options reporting(std::optional<SocketAddr> changed = std::nullopt) {
  StunResponder::Options o;
  o.mapped_ip = kPublic;
  o.changed_to = changed;
  o.changed_address = changed.has_value();
  return o;
}

std::string text(const StunResponder& s) { return base::to_string(s.address()); }

RuntimeSettings with_stun(std::vector<std::string> udp, std::vector<std::string> tcp = {},
                          bool no_punch = false) {
  RuntimeSettings s;
  s.udp_stun = std::make_shared<const std::vector<std::string>>(std::move(udp));
  s.tcp_stun = std::make_shared<const std::vector<std::string>>(std::move(tcp));
  s.no_punch = no_punch;
  return s;
}

transport::NatTestTimings fast_timings() {
  transport::NatTestTimings t;
  t.rerun_interval = 1h;  // only changes start runs
  // Answers never wait out the limits, so long ones keep counts exact on a
  // loaded machine; the silence cases shorten them.
  t.stun.response_timeout = 5s;
  t.query_short = 20ms;
  t.query_long = 1h;
  t.query_symmetric = 1h;
  t.tcp_step_timeout = 5s;
  t.tcp_retry = 30ms;
  t.tcp_mismatch = 30ms;
  // Keep-alive writes every 20 to 40 ms, so the TCP tests see repeated requests and notice closed
  // connections quickly.
  t.keepalive_min = 20ms;
  t.keepalive_max = 40ms;
  t.keepalive_write = 2s;
  return t;
}

class NatTestFixture : public ::testing::Test {
 protected:
  // Uses a TCP listener on a port the kernel picks and three assistant sockets; the Symmetric case
  // expects the pool to open all three.
  void SetUp() override {
    auto c = qel_core::tunnel_core::p2p::test::loopback_config();
    c.tcp_port = 0;
    c.assistant_sockets = 3;
    auto started = qel_core::tunnel_core::p2p::test::start_loopback_endpoint(rt, c);
    ASSERT_TRUE(started) << started.error().full();
    service = std::move(*started);
    endpoint = transport::NatTestEndpoint::of(*service);
    hook = std::make_shared<qel_core::core::NatChangeHook>();
    hook->set([this] { ++hook_calls; });
    nat = std::make_shared<NatContext>(hook);
    group = qel_core::core::TaskGroup::create(rt.executor());
  }
  // The task group is shut down and awaited before the pool closes, so no task still uses the
  // pool.
  void TearDown() override {
    if (group) {
      group->shutdown();
      rt.run([&]() { return group->wait_stopped(); });
    }
    if (service) service->pool->close();
  }

  // Each run gets its own settings handle and runs run_nat_test to completion on the runtime.
  void run_once(const RuntimeSettings& s) {
    auto handle = std::make_shared<RuntimeSettingsHandle>(s);
    rt.run([&]() { return transport::run_nat_test(nat, endpoint, handle, timings); });
  }
  // Returns an empty NatInfo when nothing is recorded yet, so fields can be read without a check.
  NatInfo stored() const { return nat->snapshot().value_or(NatInfo{}); }

  // First, so that it outlives the runtime: its threads log until they stop,
  // and the capture takes its sink out of the loggers when it goes.
  test_support::LogCapture log;
  corvane_test::Runtime rt{3};
  std::unique_ptr<corvane::endpoint::EndpointService> service;
  transport::NatTestEndpoint endpoint;
  std::shared_ptr<qel_core::core::NatChangeHook> hook;
  std::atomic<int> hook_calls{0};
  std::shared_ptr<NatContext> nat;
  std::shared_ptr<qel_core::core::TaskGroup> group;
  transport::NatTestTimings timings = fast_timings();
};

using NatTestRun = NatTestFixture;

// Cone, then a rerun that keeps the learned ports, then Symmetric (assistant
// sockets opened, ports reset), then silence (Cone, empty, sockets closed).
TEST_F(NatTestRun, ConeSymmetricSilence) {
  StunResponder alternate(reporting(), "127.0.0.11:0");
  StunResponder primary(reporting(alternate.address()), "127.0.0.10:0");
  run_once(with_stun({text(primary)}));
  NatInfo info = stored();
  EXPECT_EQ(info.nat_type, NatType::Cone);
  EXPECT_EQ(info.public_ips, std::vector<base::Ipv4>{ip("11.0.0.101")});
  EXPECT_TRUE(info.public_udp_ports.empty());  // never a 0 port
  EXPECT_EQ(info.public_tcp_port, 0);
  EXPECT_EQ(info.public_port_range, 0);
  EXPECT_EQ(info.local_ipv4s, std::vector<base::Ipv4>{ip("127.0.0.1")});
  EXPECT_EQ(info.local_ipv4, ip("127.0.0.1"));
  EXPECT_FALSE(info.ipv6);
  EXPECT_EQ(info.local_udp_ports, std::vector<uint16_t>{service->udp_v4_local_addr.port()});
  EXPECT_EQ(info.local_tcp_port, service->tcp_v4_local_addr->port());
  EXPECT_EQ(service->pool->assistant_socket_count(), 0u);
  EXPECT_EQ(hook_calls, 0);  // the first record
  EXPECT_EQ(primary.request_count(), 2u);

  // Ports learned in between stay while type and public IPs stay.
  nat->set_udp_public_addr(ip("11.0.0.101"), 40000);
  nat->set_tcp_public_addr(sa("11.0.0.101:40001"));
  const int calls = hook_calls;
  run_once(with_stun({text(primary)}));
  info = stored();
  EXPECT_EQ(info.public_udp_ports, std::vector<uint16_t>{40000});
  EXPECT_EQ(info.public_tcp_port, 40001);
  EXPECT_EQ(hook_calls, calls);  // nothing changed

  // The alternate offsets the mapped port by 7, so the two answers differ. The run yields
  // Symmetric with a range of 7, clears the learned ports, opens the assistant sockets and fires
  // the hook once.
  auto alt = reporting();
  alt.port_offset = 7;
  StunResponder moving_alternate(alt, "127.0.0.11:0");
  StunResponder moving(reporting(moving_alternate.address()), "127.0.0.10:0");
  run_once(with_stun({text(moving)}));
  info = stored();
  EXPECT_EQ(info.nat_type, NatType::Symmetric);
  EXPECT_EQ(info.public_port_range, 7);
  EXPECT_EQ(info.public_ips, std::vector<base::Ipv4>{ip("11.0.0.101")});
  EXPECT_TRUE(info.public_udp_ports.empty());
  EXPECT_EQ(info.public_tcp_port, 0);
  EXPECT_EQ(moving.request_count(), 1u);  // one pass
  EXPECT_EQ(service->pool->assistant_socket_count(), 3u);
  EXPECT_EQ(hook_calls, calls + 1);
  EXPECT_EQ(log.matching("nat_type:Symmetric,public_ips:[11.0.0.101],port_range=7").size(), 1u);

  StunResponder::Options quiet;
  quiet.silent = true;
  StunResponder silent(quiet, "127.0.0.12:0");
  // The silent server never answers, so the timeout is shortened. The result falls back to Cone
  // with no public IPs, and the assistant sockets close again.
  timings.stun.response_timeout = 150ms;
  run_once(with_stun({text(silent)}));
  info = stored();
  EXPECT_EQ(info.nat_type, NatType::Cone);
  EXPECT_TRUE(info.public_ips.empty());
  EXPECT_EQ(info.public_port_range, 0);
  EXPECT_EQ(service->pool->assistant_socket_count(), 0u);
  // The run ends on a time-out: the server may read the last request after it.
  ASSERT_TRUE(eventually([&] { return silent.request_count() >= 4; })) << silent.request_count();
  EXPECT_EQ(silent.request_count(), 4u);  // two passes, two attempts each
}

// Learned ports carry over only when the new result has the same type and the same IP list. The
// zero UDP port is not carried over, and with no previous record nothing is kept.
TEST(NatTestKeepLearnedPorts, Table) {
  NatInfo old;
  old.nat_type = NatType::Cone;
  old.public_ips = {ip("11.0.0.101")};
  old.public_udp_ports = {40000, 0};
  old.public_tcp_port = 40001;
  struct Case {
    const char* name;
    NatType type;
    std::vector<base::Ipv4> ips;
    bool kept;
  };
  for (const auto& c : {Case{"same", NatType::Cone, {ip("11.0.0.101")}, true},
                        Case{"other type", NatType::Symmetric, {ip("11.0.0.101")}, false},
                        Case{"other ips", NatType::Cone, {ip("11.0.0.102")}, false},
                        Case{"no ips", NatType::Cone, {}, false}}) {
    NatInfo next;
    next.nat_type = c.type;
    next.public_ips = c.ips;
    const auto r = transport::keep_learned_ports(old, next);
    EXPECT_EQ(r.public_udp_ports, c.kept ? std::vector<uint16_t>{40000} : std::vector<uint16_t>{})
        << c.name;
    EXPECT_EQ(r.public_tcp_port, c.kept ? 40001 : 0) << c.name;
  }
  NatInfo first;
  EXPECT_TRUE(transport::keep_learned_ports(std::nullopt, first).public_udp_ports.empty());
}

// Learned addresses join the list in order, so equal sets compare equal.
TEST(NatTestPublicIps, SortedWhateverTheOrderLearned) {
  NatContext nat;
  nat.set_nat_info(NatInfo{});
  nat.set_udp_public_addr(ip("11.0.0.102"), 40000);
  nat.set_tcp_public_addr(sa("11.0.0.101:40001"));
  nat.set_udp_public_addr(ip("11.0.0.102"), 40002);
  nat.set_udp_public_addr(ip("127.0.0.1"), 40003);  // not global: ignored
  const auto info = nat.snapshot().value();
  EXPECT_EQ(info.public_ips, (std::vector<base::Ipv4>{ip("11.0.0.101"), ip("11.0.0.102")}));
  // A second UDP port learned on the same IP replaces the first, so only 40002 remains.
  EXPECT_EQ(info.public_udp_ports, std::vector<uint16_t>{40002});
  EXPECT_EQ(info.public_tcp_port, 40001);
}

using NatTestLoop = NatTestFixture;

// The loop starts with no_punch on, so it waits. Turning punching on must start a run without
// waiting out the hour-long rerun interval.
TEST_F(NatTestLoop, WaitsWhileNoPunchAndRerunsOnChange) {
  StunResponder::Options o;
  o.mapped_ip = kPublic;
  o.changed_address = false;
  StunResponder first(o, "127.0.0.10:0");
  StunResponder second(o, "127.0.0.11:0");
  auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({text(first)}, {}, true));
  group->spawn(transport::nat_test_loop(nat, endpoint, settings, timings));
  settings->store(with_stun({text(first)}));  // punching on: a run at once
  ASSERT_TRUE(eventually([&] { return nat->snapshot().has_value(); }));
  // A change that lands while the loop starts may be
  // seen both in its first settings and as news afterwards: one more run,
  // on the same list, which is harmless, so only the list used is checked.
  EXPECT_GE(first.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 0u);
  // Switching to another list wakes the loop again, and the new server must be asked.
  settings->store(with_stun({text(second)}));  // another list: a run at once
  ASSERT_TRUE(eventually([&] { return second.request_count() >= 2; }));
}

TEST(NatTestWait, ChangeClosedElapsed) {
  // One thread, as the task's strand: the wait's legs share its cancellation.
  corvane_test::Runtime rt(1);
  auto settings = std::make_shared<RuntimeSettingsHandle>(RuntimeSettings{});
  auto stun_rx = settings->stun_changed();
  auto punch_rx = settings->punch_changed();
  auto wait = [&](std::chrono::milliseconds d) {
    return rt.run([&]() { return transport::wait_or_change(d, stun_rx, punch_rx); });
  };
  EXPECT_EQ(wait(10ms), transport::WaitOutcome::Elapsed);
  // The change lands before the wait starts, yet it is still pending, so the wait returns Changed
  // at once rather than after an hour.
  settings->store(with_stun({"127.0.0.1:3478"}));  // seen before the wait begins
  EXPECT_EQ(wait(1h), transport::WaitOutcome::Changed);
  RuntimeSettings off;
  off.no_punch = true;
  off.udp_stun = settings->load()->udp_stun;
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    // Stored from another thread 20 ms into the wait, so this Changed comes while the wait is in
    // progress.
    settings->store(off);
  });
  EXPECT_EQ(wait(1h), transport::WaitOutcome::Changed);
  later.join();
  // Dropping the last handle closes the change channels, so the wait reports Closed instead of
  // waiting.
  settings.reset();  // the senders go
  EXPECT_EQ(wait(1h), transport::WaitOutcome::Closed);
}

// ---- public address queries over UDP ----

using PublicAddrQuery = NatTestFixture;

std::vector<uint8_t> bytes_of(const base::TransmissionBuffer& b) {
  return std::vector<uint8_t>(b.as_slice().begin(), b.as_slice().end());
}

// The first frame of the next tunnel the pool offers (the answer's arrival).
struct Arrival {
  SocketAddr from;
  std::vector<uint8_t> frame;
};

TEST_F(PublicAddrQuery, CyclesThroughServersAndOnlyTrueAnswersMatch) {
  auto outstanding = std::make_shared<stun::OutstandingRequests>();
  StunResponder a(reporting(), "127.0.0.10:0");
  StunResponder b(reporting(), "127.0.0.11:0");
  auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({text(a), text(b)}));
  transport::OwnNatInfo own = [] { return std::optional<NatInfo>(NatInfo{}); };
  // own reports an empty Cone record, so the task is allowed to query.
  group->spawn(transport::query_public_addr(own, settings, service->pool, outstanding, timings));
  ASSERT_TRUE(eventually([&] { return a.request_count() >= 2 && b.request_count() >= 2; }));
  // Stopping the task before reading the counts makes them final.
  group->shutdown();
  rt.run([&]() { return group->wait_stopped(); });
  group.reset();
  // Entries 0, 1, 0, 1, ...
  const auto na = a.request_count(), nb = b.request_count();
  // Entries are taken in turn starting with a, so a's count leads b's by at most one.
  EXPECT_TRUE(na == nb || na == nb + 1) << na << " " << nb;
  // Every request has its own transaction id and carries the tag.
  const auto ra = a.requests();
  EXPECT_NE(ra[0], ra[1]);
  // The STUN transaction id starts at byte 8 of the 20-byte header, and the tag must sit at its
  // start.
  EXPECT_TRUE(std::equal(stun::kTxIdTag.begin(), stun::kTxIdTag.end(), ra[0].begin() + 8));

  // The answers arrive on the main socket as tunnels; each matches once.
  std::vector<Arrival> arrivals;
  // Each answer comes from a server address new to the pool, so it arrives as a new tunnel whose
  // first frame is the answer.
  rt.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto t = co_await service->tunnel_incoming.receive();
      if (!t) co_return;
      auto f = co_await t->recv();
      if (!f) co_return;
      arrivals.push_back({t->route_key().peer_addr, bytes_of(*f)});
    }
  });
  ASSERT_EQ(arrivals.size(), 2u);
  // Expected mapping: kPublic with the main UDP socket's local port.
  const SocketAddr mapped(kPublic, service->udp_v4_local_addr.port());
  for (const auto& arr : arrivals) {
    EXPECT_EQ(outstanding->match(arr.frame, arr.from), mapped);
    // The first match consumes the outstanding request, so the same answer cannot match twice.
    EXPECT_EQ(outstanding->match(arr.frame, arr.from), std::nullopt);  // answered already
  }
}

TEST_F(PublicAddrQuery, FaultyAnswersDoNotMatch) {
  struct Case {
    const char* name;
    StunResponder::Options options;
  };
  auto no_tag = reporting();
  no_tag.tag_bit_missing = true;
  auto elsewhere = reporting();
  elsewhere.answer_from_other_source = true;
  auto wrong_id = reporting();
  wrong_id.wrong_txid = true;
  auto no_mapped = reporting();
  no_mapped.mapped_address = false;
  no_mapped.xor_mapped_address = false;
  // Each case gets a fresh registry and server. The faulty answer still arrives, but it must not
  // match.
  for (const auto& c : {Case{"tag bit missing", no_tag}, Case{"another source", elsewhere},
                        Case{"wrong id", wrong_id}, Case{"no mapped address", no_mapped}}) {
    auto outstanding = std::make_shared<stun::OutstandingRequests>();
    StunResponder server(c.options, "127.0.0.10:0");
    auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({text(server)}));
    transport::OwnNatInfo own = [] { return std::optional<NatInfo>(); };
    auto g = qel_core::core::TaskGroup::create(rt.executor());
    g->spawn(transport::query_public_addr(own, settings, service->pool, outstanding, timings));
    ASSERT_TRUE(eventually([&] { return server.request_count() >= 1; })) << c.name;
    g->shutdown();
    rt.run([&]() { return g->wait_stopped(); });
    // Each case's server has its own address, so its answer opens a new tunnel.
    std::optional<Arrival> arrival;
    rt.run([&]() -> asio::awaitable<void> {
      auto t = co_await service->tunnel_incoming.receive();
      if (!t) co_return;
      auto f = co_await t->recv();
      if (f) arrival = Arrival{t->route_key().peer_addr, bytes_of(*f)};
    });
    ASSERT_TRUE(arrival) << c.name;
    EXPECT_EQ(outstanding->match(arrival->frame, arrival->from), std::nullopt) << c.name;
  }
}

TEST_F(PublicAddrQuery, NothingBehindSymmetricNat) {
  StunResponder server(reporting(), "127.0.0.10:0");
  auto outstanding = std::make_shared<stun::OutstandingRequests>();
  auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({text(server)}));
  std::atomic<int> asked{0};
  // Behind a Symmetric NAT the task consults own and sends nothing.
  transport::OwnNatInfo own = [&] {
    ++asked;
    NatInfo n;
    n.nat_type = NatType::Symmetric;
    return std::optional<NatInfo>(n);
  };
  group->spawn(transport::query_public_addr(own, settings, service->pool, outstanding, timings));
  ASSERT_TRUE(eventually([&] { return asked > 0; }));
  // A change ends the wait; the task looks again and still sends nothing.
  settings->store(with_stun({text(server), "127.0.0.1:9"}));
  ASSERT_TRUE(eventually([&] { return asked > 1; }));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(outstanding->size(), 0u);
}

// ---- the TCP public address test ----

class PublicAddrTcp : public NatTestFixture {
 protected:
  void SetUp() override {
    NatTestFixture::SetUp();
    port = service->tcp_v4_local_addr->port();
    // Starts from an empty record, so stored() shows only what the TCP task writes.
    nat->set_nat_info(NatInfo{});
  }
  StunResponder::Options tcp(StunResponder::Options o = reporting()) {
    o.transport = StunResponder::Transport::Tcp;
    return o;
  }
  void spawn(std::shared_ptr<RuntimeSettingsHandle> settings, uint16_t listener_port) {
    transport::OwnNatInfo own = [] {
      NatInfo n;
      n.local_ipv4 = ip("127.0.0.1");
      return std::optional<NatInfo>(n);
    };
    group->spawn(
        transport::tcp_nat_test_task(nat, own, settings, listener_port, std::nullopt, timings));
  }
  uint16_t port = 0;
};

TEST_F(PublicAddrTcp, AgreeingServersRecordAndHoldThePort) {
  StunResponder a(tcp(), "127.0.0.10:0");
  StunResponder b(tcp(), "127.0.0.12:0");
  auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({}, {text(a), text(b)}));
  spawn(settings, port);
  // The servers saw connections from the listener's own port.
  ASSERT_TRUE(eventually([&] { return stored().public_tcp_port == port; }));
  EXPECT_EQ(stored().public_ips, std::vector<base::Ipv4>{ip("11.0.0.101")});
  // Held open, with keep-alive writes of the same request.
  ASSERT_TRUE(eventually([&] { return a.request_count() >= 3 && b.request_count() >= 3; }));
  // Exactly one connection per server is held open. The keep-alive repeats the same request bytes
  // rather than starting a new transaction.
  EXPECT_EQ(a.accepted_count(), 1u);
  EXPECT_EQ(b.accepted_count(), 1u);
  EXPECT_EQ(a.open_connections(), 1u);
  const auto reqs = a.requests();
  EXPECT_EQ(reqs[0], reqs[1]);
  // A list change drops the connections and starts again at once.
  settings->store(with_stun({}, {text(b), text(a)}));
  ASSERT_TRUE(eventually([&] { return a.accepted_count() >= 2 && b.accepted_count() >= 2; }));
  // The new attempt's request has a fresh transaction id.
  ASSERT_TRUE(eventually([&] {
    const auto now = a.requests();
    return now.size() > reqs.size() && now.back() != reqs.front();
  }));
}

TEST_F(PublicAddrTcp, MismatchClearsThePort) {
  nat->set_tcp_public_addr(sa("11.0.0.101:5"));
  StunResponder a(tcp(), "127.0.0.10:0");
  auto shifted = tcp();
  // b reports the listener port plus 1 and a reports the port itself. The mismatch is logged with
  // both addresses in either order, the earlier port 5 is cleared to 0, and the public IP stays.
  shifted.port_offset = 1;
  StunResponder b(shifted, "127.0.0.12:0");
  auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({}, {text(a), text(b)}));
  spawn(settings, port);
  const std::string p = fmt::format("11.0.0.101:{}", port),
                    q = fmt::format("11.0.0.101:{}", port + 1);
  const std::string one = "TCP STUN public address mismatch: [" + p + ", " + q + "]";
  const std::string other = "TCP STUN public address mismatch: [" + q + ", " + p + "]";
  ASSERT_TRUE(eventually([&] { return !log.matching("public address mismatch").empty(); }));
  const auto line = log.matching("public address mismatch").front();
  EXPECT_TRUE(line.find(one) != std::string::npos || line.find(other) != std::string::npos) << line;
  EXPECT_NE(line.find("; disable TCP punching and retry later"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return stored().public_tcp_port == 0; }));
  // The public IPv4 stays.
  EXPECT_EQ(stored().public_ips, std::vector<base::Ipv4>{ip("11.0.0.101")});
  EXPECT_EQ(transport::mapped_list_text(
                std::vector<SocketAddr>{sa("203.0.113.5:40000"), sa("203.0.113.5:40001")}),
            "[203.0.113.5:40000, 203.0.113.5:40001]");
}

TEST_F(PublicAddrTcp, ClosedConnectionStartsANewAttempt) {
  auto closing = tcp();
  // The server closes after its first answer. The keep-alive notices, a new attempt reconnects,
  // and at least three accepts mean at least two reconnects. The recorded port stays meanwhile.
  closing.close_after_first = true;
  StunResponder a(closing, "127.0.0.10:0");
  auto settings = std::make_shared<RuntimeSettingsHandle>(with_stun({}, {text(a)}));
  spawn(settings, port);
  // One configured server is enough; the close is noticed at the keep-alive.
  ASSERT_TRUE(eventually([&] { return a.accepted_count() >= 3; }));
  EXPECT_EQ(stored().public_tcp_port, port);
}

TEST_F(PublicAddrTcp, TooFewServersAndNoListener) {
  StunResponder a(tcp(), "127.0.0.10:0");
  // Two entries, one address: counted once.
  auto settings =
      std::make_shared<RuntimeSettingsHandle>(with_stun({}, {text(a), text(a), "bad entry"}));
  spawn(settings, port);
  ASSERT_TRUE(eventually([&] {
    return !log.matching("TCP public address detection requires 2 reachable STUN server(s)")
                .empty();
  }));
  EXPECT_EQ(a.accepted_count(), 0u);

  auto done = rt.run([&]() -> asio::awaitable<bool> {
    // With listener port 0, the task logs once and returns, so the coroutine completes.
    co_await transport::tcp_nat_test_task(
        nat, [] { return std::optional<NatInfo>(); }, settings, 0, std::nullopt, timings);
    co_return true;
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(log.matching("P2P TCP listener is disabled; skip TCP public address detection").size(),
            1u);
}

TEST_F(PublicAddrTcp, QueryFaults) {
  struct Case {
    const char* name;
    StunResponder::Options options;
    base::ErrorKind kind;
  };
  auto silent = tcp();
  silent.silent = true;
  auto wrong_id = tcp();
  wrong_id.wrong_txid = true;
  auto no_tag = tcp();
  no_tag.tag_bit_missing = true;
  auto no_mapped = tcp();
  no_mapped.mapped_address = false;
  no_mapped.xor_mapped_address = false;
  for (const auto& c : {Case{"silent", silent, base::ErrorKind::TimedOut},
                        Case{"wrong id", wrong_id, base::ErrorKind::InvalidData},
                        Case{"tag bit missing", no_tag, base::ErrorKind::InvalidData},
                        Case{"no mapped address", no_mapped, base::ErrorKind::InvalidData}}) {
    StunResponder server(c.options, "127.0.0.10:0");
    const auto request = stun::build_binding_request();
    // The silent case gets 200 ms so its timeout comes quickly. The others get 5 s, so their
    // faulty answer arrives within the limit and is judged as invalid data.
    const auto limit = c.kind == base::ErrorKind::TimedOut ? 200ms : 5000ms;
    auto r = rt.run([&]() {
      return transport::tcp_stun_query({text(server), server.address()}, ip("127.0.0.1"), port,
                                       std::nullopt, request, limit);
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().full();
  }
  StunResponder server(tcp(), "127.0.0.10:0");
  auto r = rt.run([&]() {
    // An unspecified local IPv4 is refused before any connection is made.
    return transport::tcp_stun_query({text(server), server.address()}, base::Ipv4(), port,
                                     std::nullopt, stun::build_binding_request(), 1s);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "TCP STUN port reuse requires a concrete local IPv4 address");
  auto ok = rt.run([&]() {
    return transport::tcp_stun_query({text(server), server.address()}, ip("127.0.0.1"), port,
                                     std::nullopt, stun::build_binding_request(), 5s);
  });
  ASSERT_TRUE(ok) << ok.error().full();
  // A correct answer maps to kPublic with the listener's port.
  EXPECT_EQ(ok->mapped, SocketAddr(kPublic, port));
}

}  // namespace
