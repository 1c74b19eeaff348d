// Envelope checks and applying: digest, proof and identity pin; revision
// order; every key the TOML may carry.
#include "qel_core/managed_config/envelope.h"

#include <gtest/gtest.h>

#include "qel_core/protocol/subscription_proof.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace qel_core::managed_config {
namespace {

using protocol::SubscriptionConfigEnvelope;

// The join key used both to build and to verify server proofs.
std::array<uint8_t, 32> key() {
  std::array<uint8_t, 32> k;
  k.fill(0x11);
  return k;
}
// The client nonce shared by envelope() and every verification.
const std::vector<uint8_t> kClientNonce(32, 0x22);

// Builds a valid envelope. The proof is derived from the key and both nonces, and the digest
// covers the TOML, address, prefix and device name, but not the revision, network code or device
// id.
SubscriptionConfigEnvelope envelope(uint64_t revision, std::string toml) {
  SubscriptionConfigEnvelope e;
  e.revision = revision;
  e.toml = std::move(toml);
  e.managed_ip = base::Ipv4(10, 26, 0, 7);
  e.managed_prefix_len = 24;
  e.managed_device_name = "managed-name";
  e.network_code = "net";
  e.device_id = "dev";
  e.server_proof.server_nonce.assign(32, 0x33);
  const auto proof = protocol::server_proof(key(), kClientNonce, e.server_proof.server_nonce);
  e.server_proof.server_proof.assign(proof.begin(), proof.end());
  const auto digest = protocol::envelope_content_digest(
      e.toml, e.managed_ip.value(), e.managed_prefix_len, e.managed_device_name);
  e.content_sha256.assign(digest.begin(), digest.end());
  return e;
}

// The pin is passed by reference. On success an empty pin takes the envelope's network code and
// device id; on failure it is left as it was.
TEST(EnvelopeApply, VerificationTable) {
  struct Row {
    std::string name;
    std::function<void(SubscriptionConfigEnvelope&)> tamper;
    IdentityPin pin;
    std::string_view expect;  // empty: passes
  };
  const IdentityPin pinned = std::make_pair(std::string("net"), std::string("dev"));
  const std::vector<Row> rows = {
      {"intact, unpinned", [](auto&) {}, std::nullopt, ""},
      {"intact, same pin", [](auto&) {}, pinned, ""},
      {"revision not covered", [](auto& e) { e.revision = 99; }, pinned, ""},
      {"one toml byte", [](auto& e) { e.toml[0] ^= 1; }, std::nullopt, kHashMismatch},
      {"device name", [](auto& e) { e.managed_device_name += "x"; }, std::nullopt, kHashMismatch},
      {"managed ip", [](auto& e) { e.managed_ip = base::Ipv4(10, 26, 0, 8); }, std::nullopt,
       kHashMismatch},
      {"prefix", [](auto& e) { e.managed_prefix_len = 25; }, std::nullopt, kHashMismatch},
      {"digest of 31 bytes", [](auto& e) { e.content_sha256.pop_back(); }, std::nullopt,
       kHashMismatch},
      {"proof byte", [](auto& e) { e.server_proof.server_proof[5] ^= 1; }, std::nullopt,
       kProofInvalid},
      {"proof longer", [](auto& e) { e.server_proof.server_proof.push_back(0); }, std::nullopt,
       kProofInvalid},
      {"server nonce", [](auto& e) { e.server_proof.server_nonce[0] ^= 1; }, std::nullopt,
       kProofInvalid},
      {"other device id", [](auto& e) { e.device_id = "dev2"; }, pinned, kIdentityMismatch},
      {"other network code", [](auto& e) { e.network_code = "net2"; }, pinned, kIdentityMismatch},
  };
  // Each row starts from a fresh, intact revision-1 envelope before its single tamper.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = envelope(1, "mtu = 1400\n");
    row.tamper(e);
    auto pin = row.pin;
    auto r = verify_config_envelope(key(), kClientNonce, e, pin);
    if (row.expect.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(pin, pinned);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), row.expect);
      EXPECT_EQ(pin, row.pin);  // a failure changes nothing
    }
  }
}

// Trace with last starting at 0: 7 applied, 5 dropped, 7 again applied (equal counts), 8 applied,
// 0 dropped, so last ends at 8. out.revision echoes the input either way.
TEST(EnvelopeApply, RevisionOrder) {
  auto [tx, rx] = make_subscription_source();
  std::atomic<uint64_t> last{0};
  struct Step {
    uint64_t revision;
    bool applied;
  };
  for (auto [revision, applied] :
       {Step{7, true}, Step{5, false}, Step{7, true}, Step{8, true}, Step{0, false}}) {
    auto out = apply_config_envelope(envelope(revision, "mtu = 1400\n"), tx, last);
    EXPECT_EQ(out.applied, applied) << revision;
    EXPECT_EQ(out.revision, revision);
  }
  EXPECT_EQ(last.load(), 8u);
  // A restarted task starts at 0: its first envelope is always applied.
  std::atomic<uint64_t> fresh{0};
  EXPECT_TRUE(apply_config_envelope(envelope(0, ""), tx, fresh).applied);
}

TEST(EnvelopeApply, KeysTable) {
  struct Row {
    std::string toml;
    std::function<void(const context::ManagedConfigUpdate&)> check;
  };
  // managed_keys lists every key the TOML sets, even when its value is dropped. A bare string for
  // server yields no servers but still marks the key.
  const std::vector<Row> rows = {
      {"server = \"tcp://a:1\"",
       [](const auto& u) {
         EXPECT_TRUE(u.config.server.empty());
         EXPECT_TRUE(u.managed_keys.contains("server"));
       }},
      {"server = [\"a:1\", 5, \"ftp://x\", \"wss://b:2\"]",
       [](const auto& u) {
         ASSERT_EQ(u.config.server.size(), 2u);
         EXPECT_EQ(u.config.server[1].kind, context::ProtocolType::Wss);
       }},
      {"tun_name = \"\"", [](const auto& u) { EXPECT_FALSE(u.config.tun_name); }},
      {"mtu = 70000", [](const auto& u) { EXPECT_FALSE(u.config.mtu); }},
      {"mtu = -1", [](const auto& u) { EXPECT_FALSE(u.config.mtu); }},
      {"mtu = 0", [](const auto& u) { EXPECT_EQ(u.config.mtu, 0); }},
      {"device_mode = \"TAP\"",
       [](const auto& u) { EXPECT_EQ(u.config.device_mode, context::DeviceMode::Tap); }},
      {"device_mode = \" tap\"",
       [](const auto& u) { EXPECT_EQ(u.config.device_mode, context::DeviceMode::Tun); }},
      {"allow_mapping = true", [](const auto& u) { EXPECT_FALSE(u.config.allow_mapping); }},
      {"allow_port_mapping = true", [](const auto& u) { EXPECT_TRUE(u.config.allow_mapping); }},
      {"udp_stun = [\"stun.example\", \"s:1\"]\ntcp_stun = [\"t\"]",
       [](const auto& u) {
         EXPECT_EQ(u.config.udp_stun, (std::vector<std::string>{"stun.example:3478", "s:1"}));
         EXPECT_EQ(u.config.tcp_stun, (std::vector<std::string>{"t:3478"}));
       }},
      {"cert_mode = \"skip\"",
       [](const auto& u) {
         EXPECT_FALSE(u.managed_keys.contains("cert_mode"));
         EXPECT_FALSE(u.config.cert_mode_configured);
       }},
      {"cert_mode = \"finger:zz\"",
       [](const auto& u) { EXPECT_FALSE(u.managed_keys.contains("cert_mode")); }},
      {"cert_mode = \"standard\"",
       [](const auto& u) {
         EXPECT_TRUE(u.managed_keys.contains("cert_mode"));
         EXPECT_EQ(u.config.cert_mode, context::CertMode::standard());
       }},
      {"turn = [\"10.0.0.5/32,10.26.0.2\", \"bad\"]\noutput = [\"10.1.0.0/16\", \"x\"]",
       [](const auto& u) {
         EXPECT_EQ(u.config.turn.size(), 1u);
         EXPECT_EQ(u.config.output.size(), 1u);
       }},
      {"network_code = \"x\"\nip = \"10.9.9.9/24\"\nevent_script = \"/bin/sh\"\nfoo = 1",
       [](const auto& u) {
         EXPECT_EQ(u.config.network_code, "net");  // from the envelope's own fields
         EXPECT_EQ(u.config.ip->addr, base::Ipv4(10, 26, 0, 7));
         EXPECT_FALSE(u.config.event_script);
         EXPECT_EQ(u.managed_keys,
                   (std::set<std::string>{"event_script", "foo", "ip", "network_code"}));
       }},
  };
  test_support::LogCapture logs;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.toml);
    auto update = managed_update_from(envelope(1, row.toml));
    ASSERT_TRUE(update) << update.error().full();
    row.check(*update);
  }
  EXPECT_FALSE(logs.matching("订阅信封中的 cert_mode 'skip' 无效").empty());
  EXPECT_FALSE(logs.matching("订阅信封中的 device_mode ' tap' 无效").empty());
  EXPECT_FALSE(logs.matching("订阅信封中的服务器地址 'ftp://x' 无效").empty());
}

// A text that is not TOML is not published: the source keeps the delivery
// that runs. It still counts as the newest revision seen (so it is
// acknowledged, and an older one after it is dropped), and its reason comes
// back for the state file.
TEST(EnvelopeApply, TextThatIsNotTomlIsRefusedNotPublished) {
  auto [tx, rx] = make_subscription_source();
  std::atomic<uint64_t> last{0};
  ASSERT_TRUE(apply_config_envelope(envelope(1, "mtu = 1400\n"), tx, last).applied);
  test_support::LogCapture logs;
  auto refused = apply_config_envelope(envelope(2, "this is = = not toml"), tx, last);
  EXPECT_FALSE(refused.applied);
  EXPECT_EQ(refused.revision, 2u);
  ASSERT_TRUE(refused.refused);
  EXPECT_FALSE(refused.refused->full().empty());
  EXPECT_FALSE(logs.matching("订阅信封配置不是合法 TOML，未应用 revision 2").empty());
  auto held = rx.borrow();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->revision, 1u);
  EXPECT_EQ(held->config.mtu, 1400);
  EXPECT_EQ(last.load(), 2u);
  auto older = apply_config_envelope(envelope(1, "mtu = 1300\n"), tx, last);
  EXPECT_FALSE(older.applied);
  EXPECT_FALSE(older.refused);
  auto next = apply_config_envelope(envelope(3, "mtu = 1300\n"), tx, last);
  EXPECT_TRUE(next.applied);
  EXPECT_EQ(rx.borrow()->config.mtu, 1300);
}

// Prefix 31 yields no address while the other keys still apply. The deep-nesting result is
// discarded; it only must not crash.
TEST(EnvelopeApply, BadInputs) {
  // Prefix 31 gives no address; deep nesting or 8 MiB of TOML never crash.
  auto e = envelope(1, "mtu = 1400");
  e.managed_prefix_len = 31;
  auto u = managed_update_from(e);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->config.ip);
  EXPECT_EQ(u->config.mtu, 1400);
  std::string deep = "a = " + std::string(5000, '[') + std::string(5000, ']');
  (void)managed_update_from(envelope(1, deep));
  std::string big = "x = \"" + std::string(8 << 20, 'y') + "\"\n";
  auto large = managed_update_from(envelope(1, big));
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->managed_keys.contains("x"));
}

// A value published before waiting is returned at once. Dropping the only sender closes the
// source, and the pending wait fails with kSourceClosed.
TEST(EnvelopeApply, InitialWait) {
  test_support::IoRunner io;
  {
    auto [tx, rx] = make_subscription_source();
    std::atomic<uint64_t> last{0};
    apply_config_envelope(envelope(1, "mtu = 1400"), tx, last);
    auto r = io.run([rx = rx]() { return wait_initial_managed_config(rx); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->config.mtu, 1400);
  }
  {
    auto [tx, rx] = make_subscription_source();
    auto waiting =
        boost::asio::co_spawn(io.io(), wait_initial_managed_config(rx), boost::asio::use_future);
    { auto gone = std::move(tx); }
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), kSourceClosed);
  }
}

}  // namespace
}  // namespace qel_core::managed_config
