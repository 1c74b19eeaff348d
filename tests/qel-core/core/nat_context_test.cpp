/*
 * Exercises NatContext, which keeps the current NatInfo record, runs a change hook only when
 * NatInfo::is_changed reports a relevant difference, and tracks a per-peer hole-punch back-off.
 * The record tests start from cone() or symmetric(), alter one field and count hook calls through
 * Counted. The back-off tests pass explicit steady-clock times to try_punch, try_answer_punch,
 * needs_punch and the reset calls, then read the stored entry through backoff(). The later tests
 * install the reset-on-change hook, use the context from several threads at once, and flood the
 * table to check its size limit and its logging.
 */
#include "qel_core/core/nat_context.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace qel_core::core {
namespace {

using namespace std::chrono_literals;
using base::SocketAddr;
using boost::asio::ip::make_address;
using protocol::NatInfo;
using protocol::NatType;

// Base record for the table tests: one public IP and UDP port and one private local address, with
// nat_type left at its default, which the cases treat as the non-symmetric case.
NatInfo cone() {
  NatInfo n;
  n.public_ips = {base::Ipv4(8, 8, 4, 4)};
  n.public_udp_ports = {40000};
  n.local_ipv4 = base::Ipv4(192, 168, 1, 5);
  n.local_ipv4s = {base::Ipv4(192, 168, 1, 5)};
  n.local_udp_ports = {50000};
  n.local_tcp_port = 50001;
  return n;
}

// Same as cone() except for the type, so any case on this base shows what a symmetric NAT ignores.
NatInfo symmetric() {
  NatInfo n = cone();
  n.nat_type = NatType::Symmetric;
  return n;
}

TEST(NatInfo, IsChanged) {
  struct Case {
    const char* name;
    NatInfo (*base)();
    void (*change)(NatInfo&);
    bool changed;
  };
  // Each case copies its base, applies one change and states whether is_changed must report it.
  // The rows show that public ports and mapped addresses count only when the type is not
  // Symmetric, that public_ips is compared in order, and that public_port_range and
  // stun_mapped_ports never count.
  const Case cases[] = {
      {"identical", cone, [](NatInfo&) {}, false},
      {"nat type", cone, [](NatInfo& n) { n.nat_type = NatType::Symmetric; }, true},
      {"public ips", symmetric, [](NatInfo& n) { n.public_ips.push_back(base::Ipv4(1, 1, 1, 1)); },
       true},
      {"public ips order", cone,
       [](NatInfo& n) {
         // The same addresses as before, only reordered, which still counts as a change.
         n.public_ips = {base::Ipv4(1, 1, 1, 1), base::Ipv4(8, 8, 4, 4)};
       },
       true},
      {"local ipv4", symmetric, [](NatInfo& n) { n.local_ipv4 = base::Ipv4(192, 168, 1, 6); },
       true},
      {"local ipv4s", symmetric, [](NatInfo& n) { n.local_ipv4s.clear(); }, true},
      {"ipv6", symmetric,
       [](NatInfo& n) { n.ipv6 = boost::asio::ip::make_address_v6("2001:db8::2"); }, true},
      {"local udp ports", symmetric, [](NatInfo& n) { n.local_udp_ports = {50002}; }, true},
      {"local tcp port", symmetric, [](NatInfo& n) { n.local_tcp_port = 1; }, true},
      {"cone: public udp port", cone, [](NatInfo& n) { n.public_udp_ports = {40001}; }, true},
      {"symmetric: public udp port", symmetric, [](NatInfo& n) { n.public_udp_ports = {40001}; },
       false},
      {"cone: public tcp port", cone, [](NatInfo& n) { n.public_tcp_port = 7; }, true},
      {"symmetric: public tcp port", symmetric, [](NatInfo& n) { n.public_tcp_port = 7; }, false},
      {"cone: mapped tcp", cone,
       [](NatInfo& n) { n.mapping_tcp_addr = {SocketAddr(make_address("8.8.4.4"), 1)}; }, true},
      {"cone: mapped udp", cone,
       [](NatInfo& n) { n.mapping_udp_addr = {SocketAddr(make_address("8.8.4.4"), 1)}; }, true},
      {"symmetric: mapped udp", symmetric,
       [](NatInfo& n) { n.mapping_udp_addr = {SocketAddr(make_address("8.8.4.4"), 1)}; }, false},
      {"port range never counts", cone, [](NatInfo& n) { n.public_port_range = 100; }, false},
      {"stun ports never count", cone,
       [](NatInfo& n) {
         n.stun_mapped_ports = {1, 2};
       },
       false},
  };
  for (const auto& c : cases) {
    NatInfo old = c.base();
    // old and next are separate copies, so the change touches only next.
    NatInfo next = old;
    c.change(next);
    EXPECT_EQ(NatInfo::is_changed(old, next), c.changed) << c.name;
  }
  EXPECT_EQ(to_string(NatType::Cone), "Cone");
  EXPECT_EQ(to_string(NatType::Symmetric), "Symmetric");
}

// A context plus a count of change-hook calls; the hook captures this, so a Counted must stay
// where it was built.
struct Counted {
  std::shared_ptr<NatContext> ctx = std::make_shared<NatContext>();
  int calls = 0;
  Counted() {
    ctx->change_hook()->set([this] { ++calls; });
  }
};

TEST(NatContext, ChangeCallbackOnlyForRelevantChanges) {
  Counted c;
  // The first record has nothing to compare against, so the hook stays silent.
  c.ctx->set_nat_info(cone());
  EXPECT_EQ(c.calls, 0);  // the first record
  NatInfo same = cone();
  same.public_port_range = 9;
  same.stun_mapped_ports = {3};
  // Only fields that is_changed ignores differ here: the record is replaced but the hook does not
  // run.
  c.ctx->set_nat_info(same);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(c.ctx->snapshot(), same);  // still stored
  NatInfo moved = same;
  moved.public_udp_ports = {40001};
  // A public UDP port counts on a non-symmetric record, so this replacement runs the hook once.
  c.ctx->set_nat_info(moved);
  EXPECT_EQ(c.calls, 1);
}

TEST(NatContext, UdpPublicAddress) {
  struct Case {
    const char* name;
    NatInfo (*start)();
    base::Ipv4 ip;
    uint16_t port;
    int calls;
    std::vector<uint16_t> ports;
    size_t public_ips;
  };
  // The columns after the start record are the reported address and port, the expected hook calls,
  // the public UDP ports afterwards and the number of public IPs. The first row turns ports
  // {40000} into {40005} and runs the hook once; on the symmetric base the port is still stored,
  // but the hook stays silent because is_changed ignores it there. A new public address is
  // appended and counts for either type, while private and shared-address-space addresses leave
  // the record alone.
  const Case cases[] = {
      {"cone, new first port", cone, base::Ipv4(8, 8, 4, 4), 40005, 1, {40005}, 1},
      {"symmetric, new first port", symmetric, base::Ipv4(8, 8, 4, 4), 40005, 0, {40005}, 1},
      {"symmetric, new address", symmetric, base::Ipv4(9, 9, 9, 9), 40000, 1, {40000}, 2},
      {"private address changes nothing", cone, base::Ipv4(192, 168, 1, 5), 40005, 0, {40000}, 1},
      {"shared address space", cone, base::Ipv4(100, 64, 0, 1), 40005, 0, {40000}, 1},
      {"same address and port", cone, base::Ipv4(8, 8, 4, 4), 40000, 0, {40000}, 1},
  };
  for (const auto& c : cases) {
    Counted counted;
    counted.ctx->set_nat_info(c.start());
    counted.ctx->set_udp_public_addr(c.ip, c.port);
    EXPECT_EQ(counted.calls, c.calls) << c.name;
    auto snap = counted.ctx->snapshot();
    EXPECT_EQ(snap->public_udp_ports, c.ports) << c.name;
    EXPECT_EQ(snap->public_ips.size(), c.public_ips) << c.name;
  }
  // No record yet: nothing happens.
  Counted empty;
  // With no record yet, the report is dropped rather than creating one.
  empty.ctx->set_udp_public_addr(base::Ipv4(8, 8, 8, 8), 1);
  EXPECT_FALSE(empty.ctx->snapshot());
  // An empty port list gets the port.
  Counted fresh;
  NatInfo n = cone();
  n.public_udp_ports.clear();
  fresh.ctx->set_nat_info(n);
  // When the port list is empty, the reported port is added as its only entry.
  fresh.ctx->set_udp_public_addr(base::Ipv4(8, 8, 4, 4), 123);
  EXPECT_EQ(fresh.ctx->snapshot()->public_udp_ports, std::vector<uint16_t>{123});
}

// Captures the lines of the NAT logger at debug level.
class LogCapture {
 public:
  // Saves the current sinks, sends all logging to out_ with a message-only pattern, and raises the
  // NAT logger to debug. The destructor undoes both; it puts the sinks back in its body, which
  // runs before out_ is destroyed.
  LogCapture() : saved_(base::log::sinks()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%v");
    base::log::set_sinks({sink});
    logger_ = base::log::get("qel_core::context::nat");
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    logger_->set_level(level_);
    base::log::set_sinks(saved_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::vector<spdlog::sink_ptr> saved_;
  base::log::Logger logger_;
  spdlog::level::level_enum level_;
};

TEST(NatContext, TcpPublicAddress) {
  {
    Counted c;
    c.ctx->set_nat_info(cone());
    // The capture starts after set_nat_info, so only the TCP report's lines are recorded.
    LogCapture log;
    c.ctx->set_tcp_public_addr(SocketAddr(make_address("192.168.1.5"), 4000));
#if SPDLOG_ACTIVE_LEVEL <= SPDLOG_LEVEL_DEBUG
    // A private address is logged and then rejected in a debug line, leaving the record and the
    // hook untouched.
    EXPECT_EQ(log.text(), "tcp_public_addr, 192.168.1.5 4000\nnot public addr: 192.168.1.5:4000\n");
#else
    EXPECT_EQ(log.text(), "tcp_public_addr, 192.168.1.5 4000\n");  // debug lines are compiled out
#endif
    EXPECT_EQ(c.ctx->snapshot(), cone());
    EXPECT_EQ(c.calls, 0);
  }
  {
    Counted c;
    NatInfo n = cone();
    n.public_tcp_port = 5555;
    c.ctx->set_nat_info(n);
    // An all-zero address clears the stored public TCP port, and the hook is not run for it.
    c.ctx->set_tcp_public_addr(SocketAddr(make_address("0.0.0.0"), 0));
    EXPECT_EQ(c.ctx->snapshot()->public_tcp_port, 0);
    EXPECT_EQ(c.calls, 0);  // cleared without telling anybody
  }
  // Same public IP as the record with a new port: the port is stored and the IP is not added
  // twice. Only the non-symmetric record runs the hook, as with the UDP port.
  for (auto make : {cone, symmetric}) {
    Counted c;
    c.ctx->set_nat_info(make());
    c.ctx->set_tcp_public_addr(SocketAddr(make_address("8.8.4.4"), 4001));
    EXPECT_EQ(c.ctx->snapshot()->public_tcp_port, 4001);
    EXPECT_EQ(c.ctx->snapshot()->public_ips.size(), 1u);
    // make holds a function pointer, so comparing it with cone picks the expected count for each
    // pass.
    EXPECT_EQ(c.calls, make == cone ? 1 : 0);
  }
  {
    Counted c;
    c.ctx->set_nat_info(symmetric());
    c.ctx->set_tcp_public_addr(SocketAddr(make_address("9.9.9.9"), 4001));
    EXPECT_EQ(c.calls, 1);  // a new public address counts for every NAT type
    LogCapture log;
    // Even the first log line is missing, so an IPv6 address is turned away before any logging.
    c.ctx->set_tcp_public_addr(SocketAddr(make_address("2001:db8::1"), 4001));
    EXPECT_EQ(log.text(), "");  // IPv6 is ignored entirely
  }
}

// Each table entry is the delay that must follow a successful punch. A second try at the same
// moment fails, and so does one a nanosecond before the delay ends; needs_punch turns true exactly
// when the delay ends. The last three entries show the hour-long delay repeating, for nine punches
// in all.
TEST(NatContext, PunchBackoffTable) {
  NatContext ctx;
  const base::Ipv4 peer(10, 26, 0, 9);
  const auto t0 = base::SteadyClock::time_point{} + 1000h;
  // Delay after each successful punch, in seconds.
  const int64_t table[] = {5, 10, 30, 60, 300, 900, 3600, 3600, 3600};
  auto now = t0;
  for (int64_t delay : table) {
    ASSERT_TRUE(ctx.try_punch(peer, now));
    EXPECT_FALSE(ctx.try_punch(peer, now));
    EXPECT_FALSE(ctx.try_punch(peer, now + std::chrono::seconds(delay) - 1ns));
    EXPECT_FALSE(ctx.needs_punch(peer, now + std::chrono::seconds(delay) - 1ns));
    EXPECT_TRUE(ctx.needs_punch(peer, now + std::chrono::seconds(delay)));
    now += std::chrono::seconds(delay);
  }
  EXPECT_EQ(ctx.backoff(peer)->attempts, 9u);
}

TEST(NatContext, AttemptsSaturate) {
  NatContext ctx;
  const base::Ipv4 peer(10, 26, 0, 9);
  auto now = base::SteadyClock::time_point{} + 1000h;
  // Past the end of the delay table the last delay repeats.
  for (uint32_t n = 1; n <= 9; ++n) {
    ASSERT_TRUE(ctx.try_punch(peer, now));
    EXPECT_EQ(ctx.backoff(peer)->attempts, n);
    now += 1h;
  }
  // The loop advanced now once more after the ninth punch, so now - 1h is that punch's time and
  // the delay is the repeated hour.
  EXPECT_EQ(ctx.backoff(peer)->next_attempt, now - 1h + 3600s);

  // The count stops at its maximum instead of wrapping to 0: two punches
  // short of it, then past it.
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // The entry is set by hand two below the counter's maximum, with both times at now so that the
  // next punch is due.
  ctx.set_backoff(peer, PunchBackoff{now, now, kMax - 2, {}});
  // The count goes from kMax - 2 to kMax - 1, then to kMax, then stays at kMax; the delay stays at
  // the repeated hour throughout.
  for (uint32_t expected : {kMax - 1, kMax, kMax, kMax}) {
    ASSERT_TRUE(ctx.try_punch(peer, now));
    EXPECT_EQ(ctx.backoff(peer)->attempts, expected);
    EXPECT_EQ(ctx.backoff(peer)->next_attempt, now + 3600s);
    now += 1h;
  }
  // A reset still starts the table afresh.
  ctx.reset_punch_backoff(peer, now);
  ASSERT_TRUE(ctx.try_punch(peer, now));
  EXPECT_EQ(ctx.backoff(peer)->attempts, 1u);
  EXPECT_EQ(ctx.backoff(peer)->next_attempt, now + 5s);
}

TEST(NatContext, AnsweringHoldsBothWays) {
  NatContext ctx;
  const base::Ipv4 peer(10, 26, 0, 9);
  const auto t0 = base::SteadyClock::time_point{} + 1000h;
  // An answer opens a 5 s hold on the peer: a second answer at 4 s is refused, and so is a punch
  // of ours until the hold ends.
  ASSERT_TRUE(ctx.try_answer_punch(peer, t0));
  EXPECT_FALSE(ctx.try_answer_punch(peer, t0 + 4s));
  EXPECT_FALSE(ctx.try_punch(peer, t0 + 5s - 1ns));
  EXPECT_TRUE(ctx.try_punch(peer, t0 + 5s));
  // Our punch at the end of the hold does not block an answer at the same moment.
  EXPECT_TRUE(ctx.try_answer_punch(peer, t0 + 5s));
  // The answer does not count as a punch of ours.
  EXPECT_EQ(ctx.backoff(peer)->attempts, 1u);
}

TEST(NatContext, ResetCapsAndForget) {
  NatContext ctx;
  const base::Ipv4 far(10, 26, 0, 2), near(10, 26, 0, 3), other(10, 26, 0, 4);
  auto t = base::SteadyClock::time_point{} + 1000h;
  // far: seven punches -> next attempt an hour away; near: one punch, 5 s away.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(ctx.try_punch(far, t));
    if (i < 6) t += std::chrono::seconds(std::array<int, 6>{5, 10, 30, 60, 300, 900}[i]);
  }
  ASSERT_EQ(ctx.backoff(far)->next_attempt, t + 3600s);
  ASSERT_TRUE(ctx.try_punch(near, t));
  ASSERT_TRUE(ctx.try_answer_punch(other, t));

  // far is due at t + 60 min, 40 min after reset_at, which is past the 10 min cap that the reset
  // applies.
  const auto reset_at = t + 20min;  // far's next attempt is 40 min ahead
  // nullopt resets every peer: each count goes to 0, and any next attempt later than reset_at + 10
  // min is pulled in to it.
  ctx.reset_punch_backoff(std::nullopt, reset_at);
  EXPECT_EQ(ctx.backoff(far)->attempts, 0u);
  EXPECT_EQ(ctx.backoff(far)->next_attempt, reset_at + 10min);
  EXPECT_EQ(ctx.backoff(near)->attempts, 0u);
  EXPECT_EQ(ctx.backoff(near)->next_attempt, t + 5s);  // already close: kept
  EXPECT_EQ(ctx.backoff(other)->not_before, t + 5s);   // not touched
  // After the reset the short delays apply again.
  ASSERT_TRUE(ctx.try_punch(far, reset_at + 10min));
  // The count was reset to 0, so the next punch gets the first delay, 5 s.
  EXPECT_EQ(ctx.backoff(far)->next_attempt, reset_at + 10min + 5s);

  // A 3-minute wait stays as it is.
  NatContext one;
  auto s = base::SteadyClock::time_point{} + 1000h;
  ASSERT_TRUE(one.try_punch(far, s));
  s += 5s;
  for (auto d : {10s, 30s, 60s}) {
    ASSERT_TRUE(one.try_punch(far, s));
    s += d;
  }
  ASSERT_TRUE(one.try_punch(far, s));  // 5th: next in 300 s
  // The cap here would be s + 12 min, later than the existing s + 300 s, so only the count is
  // cleared.
  one.reset_peer_punch_backoff(far, s + 2min);
  EXPECT_EQ(one.backoff(far)->next_attempt, s + 300s);
  EXPECT_EQ(one.backoff(far)->attempts, 0u);
  one.reset_peer_punch_backoff(near, s);  // no entry: nothing created
  EXPECT_FALSE(one.backoff(near));

  ctx.forget_peer(far);
  EXPECT_FALSE(ctx.backoff(far));
  // With its entry gone the peer can be punched even at reset_at, before the old entry's next
  // attempt.
  EXPECT_TRUE(ctx.try_punch(far, reset_at));  // starts afresh
}

TEST(NatContext, NeedsPunchCreatesNothing) {
  NatContext ctx;
  // With no entry the peer needs a punch, and the query does not add an entry.
  EXPECT_TRUE(ctx.needs_punch(base::Ipv4(10, 26, 0, 9)));
  EXPECT_FALSE(ctx.backoff(base::Ipv4(10, 26, 0, 9)));
}

TEST(NatContext, InstalledResetRunsOnChange) {
  auto ctx = std::make_shared<NatContext>();
  // Wires the context's change hook to a back-off reset.
  install_backoff_reset_on_change(ctx);
  const base::Ipv4 peer(10, 26, 0, 9);
  // The first record does not run the hook, so the punch below is still counted afterwards.
  ctx->set_nat_info(cone());
  ASSERT_TRUE(ctx->try_punch(peer));
  ASSERT_EQ(ctx->backoff(peer)->attempts, 1u);
  NatInfo moved = cone();
  moved.local_tcp_port = 1;
  ctx->set_nat_info(moved);  // the callback takes the back-off lock: no deadlock
  // The change to local_tcp_port ran the hook, and the reset cleared the punch count.
  EXPECT_EQ(ctx->backoff(peer)->attempts, 0u);
  // clear() drops both the record and the back-off entries.
  ctx->clear();
  EXPECT_FALSE(ctx->snapshot());
  EXPECT_FALSE(ctx->backoff(peer));
}

}  // namespace
}  // namespace qel_core::core

namespace qel_core::core {
namespace {

// Tests, punch tasks and STUN answers use the context at once; the installed
// reset takes the back-off lock from inside the change callback.
TEST(NatContext, ConcurrentUse) {
  // Four threads run 2000 steps each, cycling through record replacement, UDP reports, punches,
  // answers, reads and forgetting. The reset hook is installed, so the hook and the back-off lock
  // are taken together.
  auto ctx = std::make_shared<NatContext>();
  install_backoff_reset_on_change(ctx);
  ctx->set_nat_info(cone());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([ctx, t] {
      for (int i = 0; i < 2000; ++i) {
        // The third octet t keeps each thread's 50 peers apart from those of the other threads.
        base::Ipv4 peer(10, 26, uint8_t(t), uint8_t(i % 50));
        switch (i % 6) {
          case 0: {
            NatInfo n = cone();
            n.local_tcp_port = uint16_t(i);
            // Replacing the record resets public_ips to the single 8.8.4.4.
            ctx->set_nat_info(n);
            break;
          }
          case 1:
            ctx->set_udp_public_addr(base::Ipv4(8, 8, uint8_t(t), 4), uint16_t(i));
            break;
          case 2:
            (void)ctx->try_punch(peer);
            break;
          case 3:
            (void)ctx->try_answer_punch(peer);
            break;
          case 4:
            (void)ctx->needs_punch(peer);
            (void)ctx->snapshot();
            break;
          default:
            ctx->forget_peer(peer);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto snap = ctx->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_LE(snap->public_ips.size(), 5u);  // 8.8.4.4 and one per thread, never duplicated
}

}  // namespace
}  // namespace qel_core::core

namespace qel_core::core {
namespace {

// Counts the lines that contain needle anywhere, not only whole-line matches.
size_t count_of(const std::vector<std::string>& lines, const std::string& needle) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

// Punch requests from 10,000 addresses: the back-off table stays within its
// limit, warns once per episode of fullness, keeps the peers it punches
// itself, and sheds what has passed.
TEST(NatContextBackoffTable, BoundedUnderManySources) {
  using std::chrono::seconds;
  NatContext ctx;
  // The default timings supply the table limit, the answer hold, the punch delays and the expiry
  // that the test reads.
  const NatTimings timings;
  const auto t0 = base::SteadyClock::time_point{} + 1000h;
  const base::Ipv4 punched(10, 99, 0, 1);
  // A peer punched by us before the flood; its entry is checked after the flood.
  ASSERT_TRUE(ctx.try_punch(punched, t0));
  test_support::LogCapture logs;
  const std::string full = "punch back-off table full";
  // Each call answers 10,000 distinct sources at one moment, with i spread over the last two
  // octets. Every answer is allowed, and the table never passes its limit. The ASSERTs return only
  // from the lambda, so the test goes on after a failure inside it.
  auto flood = [&](uint8_t net, base::SteadyClock::time_point at) {
    for (uint32_t i = 0; i < 10000; ++i) {
      const base::Ipv4 source(10, net, uint8_t(i >> 8), uint8_t(i));
      ASSERT_TRUE(ctx.try_answer_punch(source, at));
      ASSERT_LE(ctx.backoff_entries(), timings.backoff_limit);
    }
  };
  flood(1, t0);
  EXPECT_EQ(ctx.backoff_entries(), timings.backoff_limit);
  // Fullness is warned about once for the whole flood, not once per source.
  EXPECT_EQ(count_of(logs.lines(), full), 1u);
  EXPECT_TRUE(ctx.backoff(punched));
  // The punched entry was kept, so its first delay still blocks a punch 4 s later.
  EXPECT_FALSE(ctx.try_punch(punched, t0 + seconds(4)));  // its back-off still holds

  // Once the answers' hold has passed their entries mean nothing: the next
  // new peer finds the table nearly empty, and the episode ends.
  const auto later = t0 + timings.answer_hold + 1s;
  // This new answer sheds the lapsed answer entries, leaving only the punched peer and this one.
  ASSERT_TRUE(ctx.try_answer_punch(base::Ipv4(10, 2, 0, 1), later));
  EXPECT_EQ(ctx.backoff_entries(), 2u);
  EXPECT_EQ(count_of(logs.lines(), "punch back-off table has room again"), 1u);
  flood(3, later);
  // Refilling the table starts a second episode, so a second warning appears.
  EXPECT_EQ(count_of(logs.lines(), full), 2u);

  // A punched peer's entry goes once its times passed `backoff_expiry` ago.
  const auto much_later = later + timings.punch_delays.back() + timings.backoff_expiry;
  ASSERT_TRUE(ctx.try_answer_punch(base::Ipv4(10, 4, 0, 1), much_later));
  EXPECT_FALSE(ctx.backoff(punched));
  // Only the answer just made remains.
  EXPECT_EQ(ctx.backoff_entries(), 1u);
}

}  // namespace
}  // namespace qel_core::core
