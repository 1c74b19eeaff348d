// The subscription control connection against the test server on loopback:
// registration, acknowledgements, pings, pushes from both paths, and each
// way a connection ends and comes back.
#include "qel_core/managed_config/config_manager.h"

#include "qel_core/log_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "control.pb.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/subscription_proof.h"
#include "qel_core/tunnel_core/server/config_push.h"
#include "qel_core/tunnel_core/server/transport/frame_codec.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/test_server/test_server.h"

namespace qel_core::managed_config {
namespace {

using namespace std::chrono_literals;
using qel_test::JoinEvent;

// The join every fixture registers with the server and every event query filters on.
constexpr const char* kJoin = "join-1";

std::array<uint8_t, 32> join_key() {
  std::array<uint8_t, 32> k;
  k.fill(0x5C);
  return k;
}

qel_test::ConfigPush config(uint64_t revision, std::string toml) {
  qel_test::ConfigPush p;
  p.revision = revision;
  p.toml = std::move(toml);
  p.managed_ip = base::Ipv4(10, 26, 0, 7);
  p.managed_prefix_len = 24;
  p.managed_device_name = "managed";
  return p;
}

// Heartbeats and reconnect pauses fire within the polling window. Silence and response limits are
// long enough that they never end a connection unless a case shortens them.
Timings short_timings() {
  Timings t;
  t.heartbeat = 100ms;
  t.silence = 5s;
  t.pause = 50ms;
  t.connect_timeout = 5s;
  t.response_timeout = 5s;
  return t;
}

// Members are destroyed in reverse order after the destructor body, so release() runs while the io
// threads and the server still exist.
struct Fixture {
  test_support::LogCapture logs;
  test_support::IoRunner io{3};
  qel_test::TestServer server;
  std::shared_ptr<InstanceLog> private_log = std::make_shared<InstanceLog>("subscription");
  std::shared_ptr<ConfigManager> manager;

  // The join answers with network "m-net", device "m-dev" and revision 1 carrying mtu 1300.
  Fixture() { server.add_join({kJoin, join_key(), "m-net", "m-dev", config(1, "mtu = 1300\n")}); }
  ~Fixture() {
    if (manager) manager->release();
  }

  // On a bad link, ASSERT_TRUE returns from this void function and leaves manager null, so the
  // destructor skips release.
  void start(Timings timings = short_timings(), RefusalObserver on_refused = {}) {
    auto link = context::parse_subscription_link(server.join_link(kJoin));
    ASSERT_TRUE(link) << link.error().full();
    manager = ConfigManager::start(io.io().get_executor(), *link,
                                   {timings, private_log, {}, std::move(on_refused)});
  }

  // Counts the server's events of one kind, optionally only those whose value (a revision for
  // Register and Ack) equals the given one.
  size_t count(JoinEvent::Kind kind, std::optional<uint64_t> value = std::nullopt) const {
    size_t n = 0;
    for (const auto& e : server.join_events(kJoin)) {
      if (e.kind == kind && (!value || e.value == *value)) ++n;
    }
    return n;
  }
  bool wait_count(JoinEvent::Kind kind, uint64_t value, size_t n = 1) const {
    return support::eventually([&] { return count(kind, value) >= n; });
  }
  // Reads the currently published configuration; nullopt means nothing is published or it carries
  // no mtu.
  std::optional<uint16_t> mtu() const {
    auto v = manager->source().borrow();
    return v ? v->config.mtu : std::nullopt;
  }
  size_t closed_lines(std::string_view text) const {
    return logs.matching(fmt::format("subscription control connection closed: {}", text)).size();
  }
};

// Register carries value 0 because nothing is applied yet. The proof checks out, and the instance
// id matches the link.
TEST(SubscriptionControl, RegistersAppliesAcknowledgesAndPings) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ping, 1));
  const auto events = f.server.join_events(kJoin);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, JoinEvent::Kind::Register);
  EXPECT_EQ(events[0].value, 0u);
  EXPECT_TRUE(events[0].proof_ok);
  EXPECT_EQ(events[0].instance_id, std::vector<uint8_t>(f.manager->link().instance_id.begin(),
                                                        f.manager->link().instance_id.end()));
  EXPECT_EQ(f.mtu(), 1300);
  EXPECT_EQ(f.manager->applied_revision()->load(), 1u);

  // The effective configuration: the overlay and the credential.
  context::CoreConfig local;
  local.network_code = "local";
  local.device_id = "local-dev";
  local.mtu = 1420;
  // effective_config runs on the io context. It overlays the managed network code, mtu and address
  // on the local configuration.
  auto effective = f.io.run([&] { return f.manager->effective_config(local); });
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->network_code, "m-net");
  EXPECT_EQ(effective->mtu, 1300);
  EXPECT_EQ(effective->ip->addr, base::Ipv4(10, 26, 0, 7));
  ASSERT_TRUE(effective->subscription_auth);
  EXPECT_EQ(effective->subscription_auth->auth_text2, "m-dev");
  // The credential shares the manager's own applied-revision and pending-push objects, which are
  // compared by identity.
  EXPECT_EQ(effective->subscription_auth->applied_revision, f.manager->applied_revision());
  EXPECT_EQ(effective->subscription_auth->pending_pushes, f.manager->pending());
  bool established = false;
  for (const auto& e : f.private_log->entries()) established |= e.message == "订阅连接已建立";
  EXPECT_TRUE(established);

  // A push: applied, acknowledged; an older one afterwards is neither and
  // the connection stays.
  ASSERT_EQ(f.server.push_join(kJoin, config(3, "mtu = 1200\n")), 1u);
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 3));
  ASSERT_TRUE(support::eventually([&] { return f.mtu() == 1200; }));
  // Revision 2 after 3 is stale and gets no ack. The repeated 3 is applied again and acknowledged
  // a second time, and a single Register shows the connection never dropped.
  f.server.push_join(kJoin, config(2, "mtu = 1100\n"));
  f.server.push_join(kJoin, config(3, "mtu = 1000\n"));  // equal: applied again
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 3, 2));
  EXPECT_EQ(f.count(JoinEvent::Kind::Ack, 2), 0u);
  EXPECT_EQ(f.mtu(), 1000);
  EXPECT_EQ(f.count(JoinEvent::Kind::Register), 1u);
}

TEST(SubscriptionControl, FirstFramesAreGolden) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ping, 1));
  // Only bare frames are kept. bare[0] precedes the ack and is left uncompared.
  std::vector<std::vector<uint8_t>> bare;
  for (const auto& frame : f.server.frames()) {
    if (frame.bare) bare.push_back(frame.bytes);
  }
  ASSERT_GE(bare.size(), 3u);
  EXPECT_EQ(bare[1], (std::vector<uint8_t>{0x32, 0x04, 0x08, 0x01, 0x10, 0x01}));  // ack 1
  EXPECT_EQ(bare[2], (std::vector<uint8_t>{0x3A, 0x02, 0x08, 0x01}));              // first ping
  // A preview (revision 0) carries no field 6.
  const std::vector<uint8_t> id(32, 3);
  // Revision 0 is encoded locally to show that no revision field is written. The one-byte join id
  // "j" takes 3 bytes (tag, length, byte), and each 32-byte field takes 34.
  auto preview = protocol::encode_control_request(protocol::make_subscription_config_request(
      protocol::build_subscription_register_request("j", join_key(), id, 0)));
  qel::control::RequestMessage decoded;
  ASSERT_TRUE(decoded.ParseFromArray(preview.data(), int(preview.size())));
  const auto& body = decoded.subscription_config();
  const std::string inner = body.SerializeAsString();
  EXPECT_EQ(preview[0], 0x22);                        // field 4, length-delimited
  EXPECT_EQ(inner.size(), size_t(3 + 34 + 34 + 34));  // join id, nonce, proof, instance id
}

// Each tampered push ends the connection with its text; the task reconnects
// and registers with the revision it kept.
TEST(SubscriptionControl, TamperedPushesEndTheConnection) {
  // Each row pairs a server action with the close reason it must produce.
  struct Row {
    std::string name;
    std::function<void(qel_test::TestServer&)> act;
    std::string text;
  };
  // Sends a revision-5 push with one tamper flag set by the row.
  auto push = [](std::function<void(qel_test::ConfigPush&)> change) {
    return [change](qel_test::TestServer& s) {
      auto p = config(5, "mtu = 1\n");
      change(p);
      s.push_join(kJoin, p);
    };
  };
  // Sends a raw response frame instead of a push.
  auto frame = [](std::function<void(qel::control::ResponseMessage&)> fill) {
    return [fill](qel_test::TestServer& s) {
      qel::control::ResponseMessage r;
      fill(r);
      s.send_join_frame(kJoin, protocol::encode_message(r));
    };
  };
  const std::vector<Row> rows = {
      {"hash", push([](auto& p) { p.wrong_hash = true; }), std::string(kHashMismatch)},
      {"proof", push([](auto& p) { p.bad_proof = true; }), std::string(kProofInvalid)},
      {"identity", push([](auto& p) { p.wrong_identity = true; }), std::string(kIdentityMismatch)},
      {"server error", frame([](auto& r) {
         r.mutable_error()->set_code(9);
         r.mutable_error()->set_message("revoked");
       }),
       "revoked (9)"},
      {"other kind", frame([](auto& r) { r.mutable_confirm_reg()->set_success(true); }),
       std::string(kUnexpectedMessage)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.start();
    // Revision 2 is applied first, so the reconnect must register with 2, not the initial 1.
    ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
    f.server.push_join(kJoin, config(2, "mtu = 1250\n"));
    ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 2));
    row.act(f.server);
    ASSERT_TRUE(support::eventually([&] { return f.closed_lines(row.text) == 1; })) << row.text;
    ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Register, 2));  // reconnected with revision 2
    EXPECT_EQ(f.mtu(), 1250);
    // The tampered revision 5 is never acknowledged, and mtu stays at revision 2's value.
    EXPECT_EQ(f.count(JoinEvent::Kind::Ack, 5), 0u);
    bool private_line = false;
    for (const auto& e : f.private_log->entries()) {
      // The private log records the same reason in its own close line.
      private_line |= e.message == "订阅控制连接关闭: " + row.text;
    }
    EXPECT_TRUE(private_line);
  }
}

// A message over the frame limit is not read: the push, then each
// registration answer that carries the same configuration, ends the
// connection and is told as refused, of no revision. The revision kept still
// runs; one that fits is taken at the next registration. Other endings are
// not told so.
TEST(SubscriptionControl, MessagesOverTheFrameLimitAreToldAsRefused) {
  Fixture f;
  // The observer runs on io threads, so refusals are guarded, and refusals() returns a copy.
  std::mutex mu;
  std::vector<std::string> refused;
  const auto refusals = [&] {
    std::lock_guard lock(mu);
    return refused;
  };
  f.start(short_timings(), [&](const base::Error& e) {
    std::lock_guard lock(mu);
    refused.push_back(e.full());
  });
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
  // A comment line as long as the frame payload limit alone pushes the encoded message over it.
  const std::string comment(tunnel_core::server::transport::kMaxFramePayload, '#');
  ASSERT_EQ(f.server.push_join(kJoin, config(2, comment + "\nmtu = 1200\n")), 1u);
  // At least three refusals show the cycle repeating: the push, then each registration answer
  // carrying the same oversized configuration ends the connection again.
  ASSERT_TRUE(support::eventually([&] { return refusals().size() >= 3; }));
  for (const auto& text : refusals()) {
    EXPECT_EQ(text,
              std::string(kMessageRefused) + ": receive from server failed: frame size too big");
  }
  EXPECT_GE(f.count(JoinEvent::Kind::Register), 3u);
  // mtu stays 1300 and revision 2 is never acknowledged: the kept revision 1 keeps running.
  EXPECT_EQ(f.mtu(), 1300);
  EXPECT_EQ(f.count(JoinEvent::Kind::Ack, 2), 0u);

  // A push that fits is taken, which breaks the cycle.
  f.server.push_join(kJoin, config(3, "mtu = 1250\n"));
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 3));
  EXPECT_EQ(f.mtu(), 1250);
  // A hash mismatch closes the connection, which is re-established as a single session, but the
  // observer is not called.
  const auto told = refusals().size();
  auto tampered = config(4, "mtu = 1240\n");
  tampered.wrong_hash = true;
  ASSERT_EQ(f.server.push_join(kJoin, tampered), 1u);
  ASSERT_TRUE(support::eventually([&] { return f.closed_lines(kHashMismatch) == 1; }));
  ASSERT_TRUE(support::eventually([&] { return f.server.join_sessions(kJoin) == 1; }));
  EXPECT_EQ(refusals().size(), told);
}

// Every failing answer closes at least two attempts in a row, publishes nothing and acknowledges
// nothing.
TEST(SubscriptionControl, RegistrationAnswersTable) {
  struct Row {
    std::string name;
    qel_test::JoinKnobs knobs;
    std::string text;
  };
  auto knobs = [](std::function<void(qel_test::JoinKnobs&)> change) {
    qel_test::JoinKnobs k;
    change(k);
    return k;
  };
  const std::vector<Row> rows = {
      {"error", knobs([](auto& k) { k.answer = qel_test::JoinKnobs::Answer::Error; }),
       "join refused (7)"},
      {"other kind", knobs([](auto& k) { k.answer = qel_test::JoinKnobs::Answer::OtherKind; }),
       std::string(kUnexpectedRegistration)},
      {"silence", knobs([](auto& k) { k.answer = qel_test::JoinKnobs::Answer::Silence; }),
       "timeout"},
      {"hash", knobs([](auto& k) { k.wrong_hash = true; }), std::string(kHashMismatch)},
      {"proof", knobs([](auto& k) { k.bad_proof = true; }), std::string(kProofInvalid)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.server.set_join_knobs(kJoin, row.knobs);
    auto t = short_timings();
    // The 200 ms limit lets the "silence" row end with "timeout" quickly.
    t.response_timeout = 200ms;
    f.start(t);
    ASSERT_TRUE(support::eventually([&] { return f.closed_lines(row.text) >= 2; })) << row.text;
    EXPECT_FALSE(f.manager->source().borrow());
    EXPECT_EQ(f.count(JoinEvent::Kind::Ack), 0u);
  }
}

// Without pongs, 300 ms of silence with 50 ms heartbeats drops the connection, and the task
// registers again with revision 1. With pongs, 30 pings (about 1.5 s, five silence limits) pass on
// one registration.
TEST(SubscriptionControl, SilentServerIsDroppedAndPongsKeepItAlive) {
  Fixture f;
  f.server.set_join_knobs(kJoin, {.pongs = false});
  auto t = short_timings();
  t.heartbeat = 50ms;
  t.silence = 300ms;
  f.start(t);
  ASSERT_TRUE(
      support::eventually([&] { return f.closed_lines(std::string(kHeartbeatTimedOut)) >= 1; }));
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Register, 1, 2));
  // With pongs the connection outlives many silence limits.
  Fixture g;
  g.start(t);
  ASSERT_TRUE(g.wait_count(JoinEvent::Kind::Ping, 30));
  EXPECT_EQ(g.count(JoinEvent::Kind::Register), 1u);
  for (const auto& e : g.private_log->entries()) {
    EXPECT_EQ(e.message.find("订阅控制连接关闭"), std::string::npos) << e.message;
  }
}

// Relay pushes are queued on pending() and picked up when the task polls. Each round queues newer
// first, then older.
TEST(SubscriptionControl, QueuedRelayPushesAreAppliedInOrderAndAcknowledgedHere) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
  auto queued = [](uint64_t revision, uint16_t mtu) {
    protocol::SubscriptionConfigEnvelope e;
    e.revision = revision;
    e.toml = fmt::format("mtu = {}\n", mtu);
    e.network_code = "m-net";
    e.device_id = "m-dev";
    return e;
  };
  auto acks = [&] {
    std::vector<uint64_t> values;
    for (const auto& e : f.server.join_events(kJoin)) {
      if (e.kind == JoinEvent::Kind::Ack) values.push_back(e.value);
    }
    return values;
  };
  // Queued out of order before the task looks: applied by revision. The
  // task looks every so often, so now and then it takes the newer one alone;
  // the older one is then stale, neither applied nor acknowledged, and a
  // newer pair is queued.
  std::vector<uint64_t> want{1};
  // If the task takes both together it applies them by revision, acknowledging older then newer.
  // If it takes newer alone, older is stale. Rounds go (4,5), (6,7) and so on, at most 20, until
  // one round shows both.
  bool both = false;
  for (uint64_t older = 4; !both && older < 4 + 2 * 20; older += 2) {
    SCOPED_TRACE(older);
    const uint64_t newer = older + 1;
    f.manager->pending()->push(queued(newer, static_cast<uint16_t>(1000 + newer)));
    f.manager->pending()->push(queued(older, static_cast<uint16_t>(1000 + older)));
    ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, newer));
    EXPECT_EQ(f.mtu(), 1000 + newer);
    EXPECT_EQ(f.manager->applied_revision()->load(), newer);
    both = f.count(JoinEvent::Kind::Ack, older) == 1;
    if (both) want.push_back(older);
    want.push_back(newer);
    EXPECT_EQ(acks(), want);
  }
  EXPECT_TRUE(both);
}

TEST(SubscriptionControl, ReleaseEndsTheTaskQuietlyAndClosesTheSource) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
  auto rx = f.manager->source();
  f.manager->release();
  ASSERT_TRUE(support::eventually([&] { return f.server.join_sessions(kJoin) == 0; }));
  // borrow_and_update marks the current value seen, so changed() waits for a new value or returns
  // false when the source closes.
  auto more = f.io.run([&]() -> boost::asio::awaitable<bool> {
    rx.borrow_and_update();
    co_return co_await rx.changed();
  });
  EXPECT_FALSE(more);
  // Release ends the task without logging a close line.
  EXPECT_EQ(f.closed_lines(""), 0u);
}

// Parked on its receive with nothing due for an hour, the task still ends
// at once: the release aborts the wait (and the abort outlives the task's
// unwinding, which the asan preset watches).
TEST(SubscriptionControl, ReleaseAbortsTheWaitingTask) {
  // Three rounds with hour-long heartbeat, silence and queue checks, so only release can wake the
  // task parked on its receive.
  for (int round = 0; round < 3; ++round) {
    Fixture f;
    auto t = short_timings();
    t.heartbeat = 1h;
    t.silence = 2h;
    t.queued_push_check = 1h;
    f.start(t);
    ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
    auto rx = f.manager->source();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The watcher loops on changed() until it returns false, which happens only when the source
    // closes.
    boost::asio::co_spawn(
        f.io.io(),
        [rx, closed]() mutable -> boost::asio::awaitable<void> {
          rx.borrow_and_update();
          while (co_await rx.changed()) {
          }
          *closed = true;
        },
        boost::asio::detached);
    f.manager->release();
    EXPECT_TRUE(support::eventually([&] { return closed->load(); }))
        << "the source closes when the task ends";
    EXPECT_TRUE(support::eventually([&] { return f.server.join_sessions(kJoin) == 0; }));
  }
}

// With the TLS listener stopped, connects fail. A null private log is accepted, and two close
// lines show retries. Once the listener restarts, registration and an ack follow.
TEST(SubscriptionControl, UnreachableServerRetries) {
  Fixture f;
  auto link = context::parse_subscription_link(f.server.join_link(kJoin));
  ASSERT_TRUE(link);
  f.server.stop_listener(qel_test::LinkKind::TlsTcp);
  f.manager =
      ConfigManager::start(f.io.io().get_executor(), *link, {short_timings(), nullptr, {}, {}});
  ASSERT_TRUE(support::eventually([&] { return f.closed_lines("") >= 2; }));
  f.server.start_listener(qel_test::LinkKind::TlsTcp);
  ASSERT_TRUE(f.wait_count(JoinEvent::Kind::Ack, 1));
}

}  // namespace
}  // namespace qel_core::managed_config
