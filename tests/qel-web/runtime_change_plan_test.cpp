// What a runtime change does to a running instance, decided from the running
// configuration, the new one, the address in use and the published routes.

#include "qel_web/instances/runtime_change.h"

#include <functional>

#include <gtest/gtest.h>

namespace qel_web {
namespace {

using qel_core::context::CoreConfig;
using qel_core::context::InputRoute;
using qel_core::context::PeerAddress;
using qel_core::context::ProtocolType;
using qel_core::context::ServerAddress;
using qel_core::context::SubscriptionCredential;
using qel_core::context::VirtualIp;
using qel_core::core::Routes;
using qel_core::protocol::VirtualNetInfo;

InputRoute route(uint8_t third, uint8_t gw) {
  return InputRoute{base::Ipv4(10, 26, 0, gw), base::Ipv4Net(base::Ipv4(192, 168, third, 0), 24)};
}

CoreConfig running_config() {
  CoreConfig c;
  c.network_code = "net-a";
  c.device_id = "dev-a";
  c.device_name = "a";
  c.server = {ServerAddress{"s1:29872", ProtocolType::TlsTcp},
              ServerAddress{"s2:29872", ProtocolType::TlsTcp}};
  c.ip = VirtualIp{base::Ipv4(10, 26, 0, 7), 24};
  c.tun_name = "qel0";
  c.mtu = 1400;
  c.input = {route(1, 2)};
  return c;
}

struct Row {
  const char* name;
  // Edits the new configuration, the current inbound routes and the address in use; the running
  // configuration and the published routes stay fixed.
  std::function<void(CoreConfig& next, Routes& routes, std::optional<VirtualNetInfo>& in_use)> edit;
  RuntimeChangePlan want;
};

// Each helper builds a plan with only its own fields set and the rest at their defaults, which the
// loop compares field by field.
RuntimeChangePlan rebuild(std::string_view key) {
  RuntimeChangePlan p;
  p.rebuild = key;
  return p;
}
RuntimeChangePlan plan(bool policy, bool servers, bool network, bool restart) {
  RuntimeChangePlan p;
  p.policy = policy;
  p.servers = servers;
  p.network = network;
  p.restart_device = restart;
  return p;
}
RuntimeChangePlan refused(std::string text) {
  RuntimeChangePlan p;
  p.refused = std::move(text);
  return p;
}

// The limits shown: an MTU below 1280 is refused and 1280 is accepted; a device name of 16 bytes
// is refused and one of 15 is accepted. Dropping mtu or the configured address is no change.
TEST(RuntimeChangePlan, Table) {
  using C = CoreConfig;
  using R = Routes;
  using U = std::optional<VirtualNetInfo>;
  // Read top down, the rows fix an order: a refusal beats everything, and a rebuild key beats
  // policy and server changes. Of two rebuild keys, password is reported before network_code.
  const Row rows[] = {
      {"nothing differs", [](C&, R&, U&) {}, plan(false, false, false, false)},
      {"mtu 1279 is refused first",
       [](C& n, R&, U&) {
         // Refused even though the password also changed: refusals come first.
         n.mtu = 1279;
         n.password = "x";
       },
       refused("快照 MTU 1279 低于下限 1280，已拒绝应用")},
      {"mtu 0 is refused", [](C& n, R&, U&) { n.mtu = 0; },
       refused("快照 MTU 0 低于下限 1280，已拒绝应用")},
      {"device name with a slash", [](C& n, R&, U&) { n.tun_name = "a/b"; },
       refused("设置网卡名失败: invalid interface name \"a/b\"")},
      {"device name of 16 bytes", [](C& n, R&, U&) { n.tun_name = "qel0123456789abc"; },
       refused("设置网卡名失败: interface name \"qel0123456789abc\" is longer than 15 bytes")},
      {"device name of 15 bytes", [](C& n, R&, U&) { n.tun_name = "qel0123456789ab"; },
       plan(false, false, true, false)},
      {"mtu 1280 passes", [](C& n, R&, U&) { n.mtu = 1280; }, plan(false, false, true, false)},
      {"mtu removed is no change", [](C& n, R&, U&) { n.mtu.reset(); },
       plan(false, false, false, false)},
      {"mtu lowered", [](C& n, R&, U&) { n.mtu = 1300; }, plan(false, false, true, false)},
      {"rebuild key with policy keys rebuilds only",
       [](C& n, R&, U&) {
         // Network code, a policy key and the server list all change, yet only the rebuild is
         // reported, with policy and servers false.
         n.network_code = "net-b";
         n.no_punch = true;
         n.server.pop_back();
       },
       rebuild("network_code")},
      {"password before network code",
       [](C& n, R&, U&) {
         n.network_code = "net-b";
         n.password = "pw";
       },
       rebuild("password")},
      {"device mode", [](C& n, R&, U&) { n.device_mode = qel_core::context::DeviceMode::Tap; },
       rebuild("device_mode")},
      {"tunnel port", [](C& n, R&, U&) { n.tunnel_port = 23333; }, rebuild("tunnel_port")},
      {"output", [](C& n, R&, U&) { n.output = {base::Ipv4Net(base::Ipv4(192, 168, 77, 0), 24)}; },
       rebuild("output")},
      {"event script", [](C& n, R&, U&) { n.event_script = "/bin/true"; }, rebuild("event_script")},
      {"subscription text", [](C& n, R&, U&) { n.subscription_auth = SubscriptionCredential{}; },
       rebuild("subscription")},
      {"peer address", [](C& n, R&, U&) { n.peer_address = {PeerAddress{}}; },
       plan(true, false, false, false)},
      {"udp stun", [](C& n, R&, U&) { n.udp_stun = {"127.0.0.1:3478"}; },
       plan(true, false, false, false)},
      {"fec", [](C& n, R&, U&) { n.fec = true; }, plan(true, false, false, false)},
      {"auto sync subnet", [](C& n, R&, U&) { n.auto_sync_subnet = true; },
       plan(true, false, false, false)},
      {"servers reordered", [](C& n, R&, U&) { std::swap(n.server[0], n.server[1]); },
       plan(false, true, false, false)},
      {"same address, other kind", [](C& n, R&, U&) { n.server[1].kind = ProtocolType::Wss; },
       plan(false, true, false, false)},
      {"servers and policy",
       [](C& n, R&, U&) {
         // Policy and servers are separate flags and can both be set.
         n.server.pop_back();
         n.no_nat = true;
       },
       plan(true, true, false, false)},
      {"input route added", [](C& n, R&, U&) { n.input.push_back(route(2, 3)); },
       plan(false, false, true, false)},
      {"new inbound route", [](C&, R& r, U&) { r.push_back(route(9, 5)); },
       plan(false, false, true, false)},
      {"inbound routes reordered with a duplicate",
       [](C&, R& r, U&) {
         // With r starting as {route(4, 2), route(5, 3)}, this gives {route(5, 3), route(4, 2),
         // route(5, 3)}. These are the same routes as the published ones, so order and duplicates
         // do not count.
         r = {r[1], r[0], r[1]};
       },
       plan(false, false, false, false)},
      {"configured address differs from the one in use",
       [](C& n, R&, U&) {
         n.ip = VirtualIp{base::Ipv4(10, 26, 0, 8), 24};
       },
       plan(false, false, true, false)},
      {"prefix differs", [](C& n, R&, U&) { n.ip->prefix_len = 16; },
       plan(false, false, true, false)},
      {"no address in use yet", [](C&, R&, U& u) { u.reset(); }, plan(false, false, true, false)},
      {"no address configured", [](C& n, R&, U&) { n.ip.reset(); },
       plan(false, false, false, false)},
      {"new device name", [](C& n, R&, U&) { n.tun_name = "qelx"; },
       plan(false, false, true, false)},
      {"device name removed alone restarts the device", [](C& n, R&, U&) { n.tun_name.reset(); },
       plan(false, false, false, true)},
      {"device name removed with a new address",
       [](C& n, R&, U&) {
         // A new address turns a bare device restart into a network change.
         n.tun_name.reset();
         n.ip = VirtualIp{base::Ipv4(10, 26, 0, 9), 24};
       },
       plan(false, false, true, false)},
  };
  // Every row starts from fresh copies, so one row's edit never reaches the next.
  for (const auto& row : rows) {
    const CoreConfig running = running_config();
    CoreConfig next = running;
    const Routes published = {route(5, 3), route(4, 2)};
    // The same two routes as published, in the other order, which by itself is no change.
    Routes routes = {route(4, 2), route(5, 3)};
    std::optional<VirtualNetInfo> in_use = VirtualNetInfo::make(base::Ipv4(10, 26, 0, 7), 24);
    row.edit(next, routes, in_use);
    // The fields go in as running, next, in use, published and current routes.
    const auto got = plan_runtime_change({running, next, in_use, published, routes});
    EXPECT_EQ(got.refused, row.want.refused) << row.name;
    EXPECT_EQ(got.rebuild, row.want.rebuild) << row.name;
    EXPECT_EQ(got.policy, row.want.policy) << row.name;
    EXPECT_EQ(got.servers, row.want.servers) << row.name;
    EXPECT_EQ(got.network, row.want.network) << row.name;
    EXPECT_EQ(got.restart_device, row.want.restart_device) << row.name;
  }
}

// The subscription's revision cell and push queue are its own state: a
// binding that differs only there is the same binding.
TEST(RuntimeChangePlan, SubscriptionRevisionCellIsNotCompared) {
  CoreConfig running = running_config();
  running.subscription_auth = SubscriptionCredential{};
  running.subscription_auth->auth_text = "id";
  running.subscription_auth->applied_revision = std::make_shared<std::atomic<uint64_t>>(3);
  CoreConfig next = running;
  // next gets its own counter holding 4 against 3, so both pointer and value differ, yet no
  // rebuild follows.
  next.subscription_auth->applied_revision = std::make_shared<std::atomic<uint64_t>>(4);
  const Routes none;
  EXPECT_EQ(plan_runtime_change({running, next, std::nullopt, none, none}).rebuild, std::nullopt);
  // auth_text2 is compared, and a change to it names the subscription key.
  next.subscription_auth->auth_text2 = "other";
  EXPECT_EQ(plan_runtime_change({running, next, std::nullopt, none, none}).rebuild,
            std::optional<std::string_view>("subscription"));
}

}  // namespace
}  // namespace qel_web
