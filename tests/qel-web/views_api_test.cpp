// The live views of an instance: the info answer over a real registry and
// real configuration files, the peers merge over tables of sources, and the
// route list of a running core's shared state.
#include <filesystem>

#include <gtest/gtest.h>

#include "qel-web/temp_cwd.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "qel_web/api/view_api.h"
#include "qel_web/instances/core_network.h"

namespace qel_web::api {
namespace {

namespace fs = std::filesystem;
using base::Ipv4;
using base::Ipv4Net;
using qel_core::protocol::ClientType;
using qel_core::tunnel_core::p2p::Route;
using qel_web_test::run;
using qel_web_test::spit;

// The configuration text every start in these tests records; the config_changed rows below are all
// compared against this parsed document.
constexpr std::string_view kStarted = R"(config_name = "office"
network_code = "net"
mtu = 1400
server = ["tcp://127.0.0.1:1"]
)";

// Parses TOML text into the tree that check_and_record_start keeps as the started document; a
// parse failure is reported with the offending text.
qel_core::context::ConfigValue doc(std::string_view text) {
  auto d = qel_core::context::parse_toml_tree(text);
  EXPECT_TRUE(d) << text;
  return std::move(*d);
}

// A start configuration no other start conflicts with.
qel_core::context::StartConfig distinct(const std::string& name) {
  // Only network_code is set, to the given name, so two different names always give two different
  // start configurations.
  qel_core::context::StartConfig c;
  c.network_code = name;
  return c;
}

// cwd_ is declared before state_, so the temporary working directory is entered before
// AppState::create runs, and it is left only after state_ is destroyed.
class InfoAnswer : public ::testing::Test {
 protected:
  // Relative to the per-test directory entered by cwd_, so each test starts with an empty
  // qel_config directory.
  void SetUp() override { fs::create_directories("qel_config"); }
  // handle_info is a coroutine; run drives it to completion on the multi-thread context and
  // returns its ApiResponse.
  ApiResponse info(std::string name) {
    return run([&] { return handle_info(state_, FileReq{std::move(name)}); });
  }
  // A start of `name` that kept `text` as its configuration.
  uint64_t starting(const std::string& name, std::string_view text) {
    // The file is written before the record, and the kept document is parsed from the same text,
    // so file and record agree until a test rewrites the file. The value returned by reserve is
    // handed back to later calls on the same name (fill_run_slot, mark_running, stop_starting).
    spit(fs::path("qel_config") / name, std::string(text));
    auto g = state_.instances->reserve(name);
    EXPECT_TRUE(g);
    EXPECT_TRUE(
        state_.instances->check_and_record_start(name, *g, "office", distinct(name), doc(text)));
    return *g;
  }

  qel_web_test::TempCwd cwd_;
  AppState state_ = AppState::create(nullptr);
};

// Every name gets the same error envelope, whether or not it would resolve to an existing file.
TEST_F(InfoAnswer, NoRecordIsAnErrorAndNoFileIsRead) {
  // A file the name would reach exists; without a record it is not looked at.
  spit("secret", "x = 1\n");
  // "../secret" resolved from qel_config reaches the file written just above; the answer must
  // still be the plain missing-instance error.
  for (const auto* name : {"a.toml", "../secret", "../../etc/shadow"}) {
    auto r = info(name);
    EXPECT_EQ(r.to_json(), R"({"code":-1,"msg":"实例不存在","data":null})") << name;
  }
}

// A recorded start with no run slot filled reports status "starting", null or empty values
// everywhere else, and config_changed false because the file still matches kStarted.
TEST_F(InfoAnswer, StartingInstanceHasTheEmptySlotValues) {
  starting("a.toml", kStarted);
  auto r = info("a.toml");
  EXPECT_EQ(r.to_json(),
            R"({"code":0,"msg":"success","data":{"name":"","version":"2.0.11","ip":null,)"
            R"("prefix_len":null,"gateway":null,"device_id":"","status":"starting",)"
            R"("current_config_name":null,"current_config_file":null,"online_client_num":0,)"
            R"("offline_client_num":0,"direct_client_num":0,"server_info":[],"nat_type":null,)"
            R"("public_ipv6":null,"public_ipv4s":[],"network_code":null,"mtu":null,"fec":null,)"
            R"("compress":null,"encrypt":null,"rtx":null,"allow_ikev2":false,)"
            R"("allow_wireguard":false,"tunnel_listen_addrs":[],"input":[],"output":[],)"
            R"("automatic_input":[],"config_changed":false}})");
}

// All rows run against the single start recorded below, so each row's file is compared with
// kStarted, not with the previous row's file.
TEST_F(InfoAnswer, ConfigChangedAgainstTheDocumentKeptByTheStart) {
  struct Row {
    const char* what;
    std::optional<std::string> file;  // none: deleted
    bool changed;
  };
  // The comparison is on parsed values: key order, comments, spacing and quote style do not count,
  // while 1400 versus 1400.0, an added key, a second array element, an unparsable file and a
  // missing file all do.
  const Row rows[] = {
      {"unchanged", std::string(kStarted), false},
      {"keys reordered, comments and layout",
       "# edited\nserver = [ \"tcp://127.0.0.1:1\" ]\nmtu=1400 # same\n"
       "network_code = 'net'\nconfig_name = \"office\"\n",
       false},
      {"integer became a float",
       "config_name = \"office\"\nnetwork_code = \"net\"\n"
       "mtu = 1400.0\nserver = [\"tcp://127.0.0.1:1\"]\n",
       true},
      {"a value changed",
       "config_name = \"office\"\nnetwork_code = \"other\"\n"
       "mtu = 1400\nserver = [\"tcp://127.0.0.1:1\"]\n",
       true},
      {"a key added", std::string(kStarted) + "fec = true\n", true},
      {"array order",
       "config_name = \"office\"\nnetwork_code = \"net\"\nmtu = 1400\n"
       "server = [\"tcp://127.0.0.1:1\", \"tcp://127.0.0.1:2\"]\n",
       true},
      {"not TOML any more", "mtu = = 1\n", true},
      {"deleted", std::nullopt, true},
  };
  starting("a.toml", kStarted);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto path = fs::path("qel_config") / "a.toml";
    if (row.file)
      spit(path, *row.file);
    else
      fs::remove(path);
    auto r = info("a.toml");
    // ASSERT so an error answer stops the loop before data["config_changed"] is read from a null
    // data field.
    ASSERT_EQ(r.code, 0) << r.msg;
    EXPECT_EQ(r.data["config_changed"], row.changed);
  }
  // Stopped (the record kept after a failed start): never changed.
  auto g = state_.instances->reserve("b.toml");
  ASSERT_TRUE(g);
  spit(fs::path("qel_config") / "b.toml", std::string(kStarted));
  ASSERT_TRUE(
      state_.instances->check_and_record_start("b.toml", *g, "b", distinct("b"), doc(kStarted)));
  fs::remove(fs::path("qel_config") / "b.toml");
  EXPECT_EQ(info("b.toml").data["config_changed"], true);
  state_.instances->stop_starting("b.toml", *g, "failed");
  auto stopped = info("b.toml");
  EXPECT_EQ(stopped.data["status"], "stopped");
  EXPECT_EQ(stopped.data["config_changed"], false);
}

// A running core's shared state, filled by hand.
struct RunningCore {
  // Both sides are assigned in the constructor because the test dereferences ctx.server->status
  // and ctx.peer->routes; snapshot wraps ctx.clone() and the shared traffic pointer in a
  // CoreSnapshot.
  qel_core::core::CoreContext ctx = qel_core::core::CoreContext::make();
  std::shared_ptr<qel_core::core::TrafficStats> traffic =
      std::make_shared<qel_core::core::TrafficStats>();

  RunningCore() {
    ctx.server = std::make_shared<qel_core::tunnel_core::server::ServerSide>();
    ctx.peer = std::make_shared<qel_core::tunnel_core::p2p::PeerSide>();
  }
  std::shared_ptr<RunningSnapshot> snapshot() const {
    return std::make_shared<CoreSnapshot>(ctx.clone(), traffic);
  }
};

corvane::endpoint::RouteKey udp_key(uint16_t port) {
  corvane::endpoint::RouteKey k;
  k.protocol = corvane::endpoint::ConnectProtocol::UDP;
  k.local_addr = *base::parse_socket_addr("0.0.0.0:4000");
  k.peer_addr = *base::parse_socket_addr(fmt::format("127.0.0.1:{}", port));
  return k;
}

// The core's state is filled by hand, then the start is moved to running with starting,
// fill_run_slot and mark_running in that order, all with the same reserved value.
TEST_F(InfoAnswer, RunningInstanceReadsTheCore) {
  RunningCore core;
  qel_core::context::CoreConfig c;
  c.device_name = "host-a";
  c.device_id = "dev-a";
  c.network_code = "net";
  c.password = "pw";
  c.fec = true;
  c.input = {*qel_core::context::InputRoute::parse("192.168.10.0/24,10.26.0.3")};
  c.output = {*Ipv4Net::parse("10.1.0.0/16")};
  core.ctx.config->set(c);
  core.ctx.virtual_net->set(
      qel_core::protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24, Ipv4(10, 26, 0, 1)));
  core.ctx.local_endpoints->replace({{*base::parse_socket_addr("0.0.0.0:4000"), "TCP"},
                                     {*base::parse_socket_addr("[::]:4000"), "UDP"}});
  qel_core::protocol::NatInfo nat;
  nat.public_ips = {Ipv4(11, 0, 0, 101)};
  core.ctx.nat->set_nat_info(nat);
  core.ctx.route_state->set_server_routes(
      {*qel_core::context::InputRoute::parse("192.168.77.0/24,10.26.0.3")});
  core.ctx.route_state->set_peer_routes(
      {*qel_core::context::InputRoute::parse("192.168.5.0/24,10.26.0.4")});
  // One server at index 0, online with rtt 12. The push lists three clients, two marked true and
  // one false, giving online_client_num 2 and offline_client_num 1; the single add_direct below
  // gives direct_client_num 1.
  auto& status = *core.ctx.server->status;
  status.rebuild({{0, qel_core::context::ServerAddress{"127.0.0.1:1",
                                                       qel_core::context::ProtocolType::TlsTcp}}});
  status.set_online(0, true);
  status.set_rtt(0, 12);
  status.apply_client_push(0, 1,
                           {{0, Ipv4(10, 26, 0, 3), true},
                            {0, Ipv4(10, 26, 0, 4), true},
                            {0, Ipv4(10, 26, 0, 5), false}},
                           true, Ipv4(10, 26, 0, 2), std::nullopt);
  core.ctx.peer->routes->add_direct(Ipv4(10, 26, 0, 3), udp_key(5000));

  auto g = starting("a.toml", kStarted);
  ASSERT_TRUE(state_.instances->fill_run_slot(
      "a.toml", g, RunningInstance{"office", "a.toml", {}, core.snapshot()}));
  ASSERT_TRUE(state_.instances->mark_running("a.toml", g));
  auto r = info("a.toml");
  ASSERT_EQ(r.code, 0) << r.msg;
  // mtu is 1380 here, not kStarted's 1400, so a running answer takes its values from the core
  // snapshot rather than the kept file. automatic_input lists server routes before peer routes.
  EXPECT_EQ(r.data.dump(),
            R"({"name":"host-a","version":"2.0.11","ip":"10.26.0.2","prefix_len":24,)"
            R"("gateway":"10.26.0.1","device_id":"dev-a","status":"running",)"
            R"("current_config_name":"office","current_config_file":"a.toml",)"
            R"("online_client_num":2,"offline_client_num":1,"direct_client_num":1,)"
            R"("server_info":[{"server":"tcp://127.0.0.1:1","connected":true,"server_rtt":12,)"
            R"("server_version":null}],"nat_type":"Cone","public_ipv6":null,)"
            R"("public_ipv4s":["11.0.0.101"],"network_code":"net","mtu":1380,"fec":true,)"
            R"("compress":false,"encrypt":true,"rtx":false,"allow_ikev2":false,)"
            R"("allow_wireguard":false,"tunnel_listen_addrs":[{"protocol":"TCP",)"
            R"("address":"0.0.0.0:4000"},{"protocol":"UDP","address":"[::]:4000"}],)"
            R"("input":["192.168.10.0/24,10.26.0.3"],"output":["10.1.0.0/16"],)"
            R"("automatic_input":["192.168.77.0/24,10.26.0.3","192.168.5.0/24,10.26.0.4"],)"
            R"("config_changed":false})");

  // The route list of the same core: numbers as numbers, the hop count as metric.
  auto routes = handle_routes(state_, FileReq{"a.toml"});
  EXPECT_EQ(routes.data.dump(),
            R"([{"ip":"10.26.0.3","routes":[{"addr":"udp://127.0.0.1:5000","protocol":"udp",)"
            R"("metric":1,"rtt":9999,"loss_rate":0}]}])");
  // Peers and routes need a running snapshot.
  EXPECT_EQ(handle_routes(state_, FileReq{"b.toml"}).msg, "QEL not running");
  auto peers = run([&] { return handle_peers(state_, FileReq{"b.toml"}); });
  EXPECT_EQ(peers.to_json(), R"({"code":-1,"msg":"QEL not running","data":null})");
  starting("c.toml", kStarted);
  EXPECT_EQ(handle_routes(state_, FileReq{"c.toml"}).msg, "QEL not running");
}

// ---- the peers merge --------------------------------------------------------

qel_core::protocol::PeerIdentity identity(Ipv4 ip, std::string name,
                                          std::vector<Ipv4Net> subnets = {}) {
  qel_core::protocol::PeerIdentity p;
  p.node_ip = ip;
  p.identity.name = std::move(name);
  p.identity.version = "2.0.11";
  p.identity.advertised_subnets = std::move(subnets);
  return p;
}

qel_core::protocol::ClientInfo fetched(Ipv4 ip, std::string name,
                                       std::optional<std::string> key_sign = std::nullopt,
                                       ClientType type = ClientType::Qel) {
  // id is the address as text. last_connected_time has all 64 bits set, which the merged record
  // shows as -1.
  qel_core::protocol::ClientInfo c;
  c.ip = ip;
  c.name = std::move(name);
  c.key_sign = std::move(key_sign);
  c.client_type = type;
  c.id = ip.to_string();
  c.last_connected_time = 0xFFFFFFFFFFFFFFFFull;
  return c;
}

// Details by address; a peer not listed has none.
PeerLookup table(std::map<Ipv4, PeerDetails> rows) {
  // The closure owns the map; any address missing from it gets a default PeerDetails.
  return [rows = std::move(rows)](Ipv4 ip) {
    auto it = rows.find(ip);
    return it == rows.end() ? PeerDetails{} : it->second;
  };
}

// On a miss, adds a non-fatal failure and returns a static null JSON, so the caller's comparisons
// fail instead of reading a dangling reference.
const nlohmann::ordered_json& record(const nlohmann::ordered_json& list, std::string_view ip) {
  for (const auto& r : list)
    if (r["ip"] == ip) return r;
  static const nlohmann::ordered_json none;
  ADD_FAILURE() << "no record for " << ip;
  return none;
}

// The table fixes the codes: 1 for equal keys, 2 for both absent, 3 for only our own key, 4 for
// only the peer's key, 5 for different keys. Ikev2 and Wireguard always give 0, whatever the keys.
TEST(PeersMerge, KeyEqual) {
  struct Row {
    std::optional<std::string> own, peer;
    ClientType type;
    int32_t expected;
  };
  const Row rows[] = {
      {"a", "a", ClientType::Qel, 1},          {std::nullopt, std::nullopt, ClientType::Qel, 2},
      {"a", std::nullopt, ClientType::Qel, 3}, {std::nullopt, "a", ClientType::Qel, 4},
      {"a", "b", ClientType::Qel, 5},          {"a", "a", ClientType::Ikev2, 0},
      {"a", "b", ClientType::Wireguard, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(key_equal(r.own, r.peer, r.type), r.expected)
        << r.own.value_or("-") << " " << r.peer.value_or("-") << " " << int(r.type);
}

// Each address is fed from a different mix of pushed, identity, fetched and detail sources, so the
// records below show which source wins for each field.
TEST(PeersMerge, SourcesInOrderOfPrecedence) {
  Route direct = Route::make(udp_key(5000), 1, 30, 250);
  PeerSources s;
  s.own_key_sign = "k";
  s.pushed = {{0, Ipv4(10, 0, 0, 20), false},  // offline, yet a route: online
              {2, Ipv4(10, 0, 0, 3), false},
              {0, Ipv4(10, 0, 0, 100), true}};
  s.identities = {identity(Ipv4(10, 0, 0, 20), "twenty", {*Ipv4Net::parse("192.168.1.0/24")}),
                  identity(Ipv4(10, 0, 0, 7), "only-identity")};
  s.fetched = {fetched(Ipv4(10, 0, 0, 20), ""),  // no name: the identity's stays
               fetched(Ipv4(10, 0, 0, 100), "", "k"),
               fetched(Ipv4(10, 0, 0, 9), "wg", "x", ClientType::Wireguard)};
  PeerDetails twenty;
  twenty.route = direct;
  twenty.probes = {{4, 3}};
  twenty.traffic = qel_core::core::TrafficSample{100, 200};
  PeerDetails hundred;
  hundred.probes = {{0, 0}};
  PeerDetails three;
  three.probes = {{2, 3}};
  qel_core::protocol::NatInfo nat;
  nat.nat_type = qel_core::protocol::NatType::Symmetric;
  nat.public_ips = {Ipv4(11, 0, 0, 1)};
  three.nat = nat;
  auto list = merge_peers(s, table({{Ipv4(10, 0, 0, 20), twenty},
                                    {Ipv4(10, 0, 0, 100), hundred},
                                    {Ipv4(10, 0, 0, 3), three}}));
  // Numeric order, octet by octet.
  std::vector<std::string> order;
  for (const auto& r : list) order.push_back(r["ip"]);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.3", "10.0.0.7", "10.0.0.9", "10.0.0.20",
                                             "10.0.0.100"}));

  // The pushed entry is offline, but a route makes it online. The fetched name is empty, so
  // "twenty" from the identity stays. key_equal is 3 because own key "k" is set and the fetched
  // key is not. Probes {4, 3} give loss (4-3)/4 = 0.25.
  EXPECT_EQ(record(list, "10.0.0.20").dump(),
            R"({"ip":"10.0.0.20","name":"twenty","online":true,"route":{"addr":)"
            R"("udp://127.0.0.1:5000","protocol":"udp","metric":1,"rtt":30,"loss_rate":250},)"
            R"("version":"2.0.11","client_type":"QEL","last_connected_time":-1,"key_equal":3,)"
            R"("nat_info":null,"packet_loss":{"sent":4,"received":3,"loss_rate":0.25},)"
            R"("traffic":{"tx_bytes":100,"rx_bytes":200},)"
            R"("advertised_subnets":["192.168.1.0/24"]})");
  // Known only by identity: online, no route, last_connected_time 0.
  EXPECT_EQ(record(list, "10.0.0.7").dump(),
            R"({"ip":"10.0.0.7","name":"only-identity","online":true,"route":null,)"
            R"("version":"2.0.11","client_type":"QEL","last_connected_time":0,"key_equal":0,)"
            R"("nat_info":null,"packet_loss":null,"traffic":null,"advertised_subnets":[]})");
  // Probes {2, 3} give (2-3)/2 = -0.5; more received than sent is not clamped.
  EXPECT_EQ(record(list, "10.0.0.3").dump(),
            R"({"ip":"10.0.0.3","name":null,"online":false,"route":null,"version":"",)"
            R"("client_type":"WIREGUARD","last_connected_time":0,"key_equal":0,)"
            R"("nat_info":{"nat_type":"Symmetric","public_ips":["11.0.0.1"],"ipv6":null},)"
            R"("packet_loss":{"sent":2,"received":3,"loss_rate":-0.5},"traffic":null,)"
            R"("advertised_subnets":[]})");
  const auto& hundred_r = record(list, "10.0.0.100");
  EXPECT_EQ(hundred_r["name"], nullptr);
  EXPECT_EQ(hundred_r["key_equal"], 1);
  EXPECT_EQ(hundred_r["online"], false);
  // Probes {0, 0} give loss_rate 0.0 rather than a division by zero.
  EXPECT_EQ(hundred_r["packet_loss"].dump(), R"({"sent":0,"received":0,"loss_rate":0.0})");
  EXPECT_EQ(record(list, "10.0.0.9")["key_equal"], 0);
  EXPECT_EQ(record(list, "10.0.0.9")["client_type"], "WIREGUARD");
}

// Names go out as JSON strings, unescaped beyond what JSON needs; when the envelope is serialised,
// invalid UTF-8 bytes become U+FFFD (\xef\xbf\xbd).
TEST(PeersMerge, HostileNamesStayText) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  PeerSources s;
  s.identities = {identity(Ipv4(10, 0, 0, 2), hostile)};
  s.fetched = {fetched(Ipv4(10, 0, 0, 3), std::string("bad\xff\xfe utf8"))};
  auto list = merge_peers(s, table({}));
  EXPECT_EQ(record(list, "10.0.0.2")["name"], hostile);
  // The envelope replaces what is not UTF-8 instead of failing the answer.
  auto text = ApiResponse::success(list).to_json();
  EXPECT_NE(text.find(R"("name":"<img src=x onerror=alert(1)>")"), std::string::npos) << text;
  EXPECT_NE(text.find("bad\xef\xbf\xbd"), std::string::npos) << text;
}

TEST(PeersMerge, TenThousandFetchedRecordsWithRepeatedAddresses) {
  PeerSources s;
  for (uint32_t i = 0; i < 10000; ++i)
    s.fetched.push_back(fetched(Ipv4(0x0a000000u | (i % 2500)), fmt::format("n{}", i)));
  auto list = merge_peers(s, table({}));
  ASSERT_EQ(list.size(), 2500u);
  // The later record of an address replaces the earlier one.
  EXPECT_EQ(list[0]["name"], "n7500");
}

}  // namespace
}  // namespace qel_web::api
