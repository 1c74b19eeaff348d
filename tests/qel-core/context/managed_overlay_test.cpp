// The managed overlay, the credential it fills in, the revision header of the
// rendered text, and TOML value equality.
#include "qel_core/context/managed_overlay.h"

#include <gtest/gtest.h>

#include "qel_core/context/effective_config.h"

namespace qel_core::context {
namespace {

// Builds the local side of every overlay. It sets each field the rows look at, so a value that
// survives the overlay can be recognised as local. Rows expect the mtu 1300 and the two servers to
// survive when no key names them.
CoreConfig local() {
  CoreConfig c;
  c.network_code = "local-net";
  c.device_id = "local-dev";
  c.device_name = "laptop";
  c.server = {{"a:1", ProtocolType::TlsTcp}, {"b:2", ProtocolType::Wss}};
  c.mtu = 1300;
  c.event_script = "/bin/true";
  c.ip = VirtualIp{base::Ipv4(10, 0, 0, 9), 24};
  return c;
}

// Builds the managed side. It differs from local in identity and sets allow_mapping true and a
// different event script. It leaves mtu, ip and server empty, so a row can tell a field taken from
// managed from one kept local.
CoreConfig managed() {
  CoreConfig m;
  m.network_code = "m-net";
  m.device_id = "m-dev";
  m.device_name = "";
  m.allow_mapping = true;
  m.event_script = "/bin/false";
  return m;
}

// Each row runs on a fresh local() and managed() pair. The row's change_managed edits only the
// managed copy, and check inspects the result of overlaying with that row's key set.
TEST(ManagedOverlay, Table) {
  struct Row {
    std::string name;
    std::set<std::string> keys;
    std::function<void(CoreConfig&)> change_managed;
    std::function<void(const CoreConfig&)> check;
  };
  // The rows show behaviour that names alone do not predict. The key "allow_mapping" leaves
  // allow_mapping untouched while "allow_port_mapping" sets it. An empty managed server list keeps
  // the local list even when "server" is listed. A non-empty one replaces the local list with no
  // key listed at all.
  const std::vector<Row> rows = {
      {"identity always taken, empty name and absent ip included",
       {},
       [](CoreConfig&) {},
       [](const CoreConfig& c) {
         EXPECT_EQ(c.network_code, "m-net");
         EXPECT_EQ(c.device_id, "m-dev");
         EXPECT_EQ(c.device_name, "");
         EXPECT_FALSE(c.ip);
         EXPECT_EQ(c.mtu, 1300);
       }},
      {"mtu key with absent mtu removes it",
       {"mtu"},
       [](CoreConfig&) {},
       [](const CoreConfig& c) { EXPECT_FALSE(c.mtu); }},
      {"allow_mapping key controls nothing",
       {"allow_mapping"},
       [](CoreConfig&) {},
       [](const CoreConfig& c) { EXPECT_FALSE(c.allow_mapping); }},
      {"allow_port_mapping key sets allow_mapping",
       {"allow_port_mapping"},
       [](CoreConfig&) {},
       [](const CoreConfig& c) { EXPECT_TRUE(c.allow_mapping); }},
      {"empty managed server list keeps the local one",
       {"server"},
       [](CoreConfig&) {},
       [](const CoreConfig& c) { EXPECT_EQ(c.server.size(), 2u); }},
      {"one managed server replaces the list",
       {},
       [](CoreConfig& m) {
         // A single managed server is enough to replace both local servers, even though this row
         // lists no keys.
         m.server = {{"c:3", ProtocolType::Quic}};
       },
       [](const CoreConfig& c) {
         ASSERT_EQ(c.server.size(), 1u);
         EXPECT_EQ(c.server[0].address, "c:3");
       }},
      {"event script and credential stay local",
       {"event_script", "subscription"},
       [](CoreConfig& m) { m.subscription_auth = SubscriptionCredential{}; },
       [](const CoreConfig& c) {
         // Listing "event_script" and "subscription" still keeps the local script "/bin/true". The
         // managed credential is not carried into the result.
         EXPECT_EQ(c.event_script, "/bin/true");
         EXPECT_FALSE(c.subscription_auth);
       }},
      {"managed cert mode is configured",
       {"cert_mode"},
       [](CoreConfig& m) {
         // Under the cert_mode key both the mode and its configured flag are copied, so a row that
         // set only one would not test the pair.
         m.cert_mode = CertMode::standard();
         m.cert_mode_configured = true;
       },
       [](const CoreConfig& c) {
         EXPECT_EQ(c.cert_mode, CertMode::standard());
         EXPECT_TRUE(c.cert_mode_configured);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = managed();
    row.change_managed(m);
    // Calling local() and managed() per iteration keeps one row's edits from leaking into the
    // next.
    row.check(overlay_managed(local(), m, row.keys));
  }
}

TEST(ManagedOverlay, EveryListedKeyReplacesItsField) {
  // A managed configuration that differs from the local one in every field
  // the keys control: with all keys, nothing local is left of them.
  CoreConfig m = managed();
  // Every field set here differs from local(), so comparing with m below proves each key actually
  // copied its field.
  m.mtu = 1200;
  m.tun_name = "qel-m";
  m.compress = m.rtx = m.fec = m.no_punch = m.no_nat = m.no_broadcast = true;
  m.auto_sync_subnet = m.allow_ikev2 = m.allow_wireguard = true;
  m.udp_stun = {"s:1"};
  m.tcp_stun = {"t:2"};
  m.password = "pw";
  m.outbound_interface = "eth9";
  m.tunnel_port = 9;
  m.device_mode = DeviceMode::Tap;
  m.output = {base::Ipv4Net(base::Ipv4(10, 9, 0, 0), 16)};
  // The key set is every name managed_key_names() returns. The count of 27 must change whenever
  // that list does.
  std::set<std::string> keys(managed_key_names().begin(), managed_key_names().end());
  EXPECT_EQ(keys.size(), 27u);
  auto c = overlay_managed(local(), m, keys);
  // The expected result is the managed config except for two fields. server stays local because
  // the managed list is empty, and event_script stays local even with its key listed.
  auto expect = m;
  expect.server = local().server;
  expect.event_script = local().event_script;
  EXPECT_EQ(c, expect);
}

TEST(ManagedOverlay, CredentialAndRevisionHeader) {
  // The revision lives in a shared atomic cell starting at 3, so the credential can hold the same
  // cell the test later changes.
  auto revision = std::make_shared<std::atomic<uint64_t>>(3);
  auto c = overlay_managed(local(), managed(), {});
  // The all-ones key and the 32 bytes of 9 are distinct fill values, so each field's source is
  // unmistakable in the checks below.
  std::array<uint8_t, 32> key{};
  key.fill(1);
  const std::vector<uint8_t> instance(32, 9);
  fill_subscription_auth(c, key, instance, revision);
  ASSERT_TRUE(c.subscription_auth);
  // The two text fields come from the overlaid network code and device id, not from the local
  // ones.
  EXPECT_EQ(c.subscription_auth->auth_text, "m-net");
  EXPECT_EQ(c.subscription_auth->auth_text2, "m-dev");
  EXPECT_EQ(c.subscription_auth->auth_bytes, instance);
  EXPECT_EQ(c.subscription_auth->credential_key, key);
  const auto text = render_effective_config(c);
  // The rendered text must contain the whole header line, with the newline before and after it,
  // showing revision 3.
  EXPECT_NE(text.find("\n# 服务端管理: 已应用 revision 3\n"), std::string::npos) << text;
  // The cell is shared: a later revision shows without a new credential.
  revision->store(4);
  // Rendering reads the cell when it runs, so storing 4 is visible without calling
  // fill_subscription_auth again.
  EXPECT_NE(render_effective_config(c).find("已应用 revision 4"), std::string::npos);
}

TEST(TomlEqual, Table) {
  // A parse failure fails the test through EXPECT_TRUE and yields an empty ConfigValue, so the
  // comparison still runs.
  auto parse = [](std::string_view text) {
    auto t = parse_toml_tree(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : ConfigValue{};
  };
  struct Row {
    std::string a, b;
    bool equal;
  };
  // Key order and quote style do not matter, and spacing inside arrays does not either. A [t]
  // header equals the same inline table. Integer and float differ even at equal value (1 vs 1.0,
  // 1400 vs 1400.0), and array order matters. An extra key makes tables unequal, and nan never
  // equals nan.
  const std::vector<Row> rows = {
      {"a = 1\nb = 'x'", "b = \"x\"\na = 1", true},
      {"a = 1", "a = 1.0", false},
      {"a = [1, 2]", "a = [2, 1]", false},
      {"a = [1, 2]", "a = [ 1 , 2 ]", true},
      {"[t]\nx = 1\ny = 2", "t = { y = 2, x = 1 }", true},
      {"a = true", "a = false", false},
      {"a = 1", "a = 1\nb = 2", false},
      {"a = 1979-05-27", "a = 1979-05-27", true},
      {"a = nan", "a = nan", false},
      {"a = 1400", "a = 1400.0", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(toml_equal(parse(row.a), parse(row.b)), row.equal) << row.a << " | " << row.b;
  }
}

}  // namespace
}  // namespace qel_core::context
