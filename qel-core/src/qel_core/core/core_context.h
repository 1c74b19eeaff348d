#pragma once
// The shared handles of one running instance, grouped by the side that owns
// them. Every long-lived task, the registration, the enhanced-tunnel boot and
// the web layer's instance code receive a copy (`clone`): one more reference
// of each handle. The core side is made here; the server side and the peer
// side are declared here and defined by their plug-ins (CoreServices), which
// fill them at the first step of the start. A side whose plug-in is absent
// stays null; readers check.
//
// Widely included: only forward declarations beyond the small slots.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/stop.h"
#include "base/socket_addr.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::tunnel_core::server {
// Server status table, relay table, client tables (defined by the server side).
struct ServerSide;
}  // namespace qel_core::tunnel_core::server

namespace qel_core::tunnel_core::p2p {
// Route table, path counters and the peer maps (defined by the peer side).
struct PeerSide;
}  // namespace qel_core::tunnel_core::p2p

namespace qel_core::core {

class ConfigSlot;
class RouteState;
class RouteList;
class NatContext;
class SharedLocalIdentity;

// The node's place in the virtual network: empty until registration fills it,
// cleared when the instance stops.
class VirtualNetSlot {
 public:
  std::optional<protocol::VirtualNetInfo> get() const {
    std::lock_guard lock(mu_);
    return info_;
  }
  void set(protocol::VirtualNetInfo info) {
    std::lock_guard lock(mu_);
    info_ = info;
  }
  void clear() {
    std::lock_guard lock(mu_);
    info_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<protocol::VirtualNetInfo> info_;
};

// A new, unset slot.
std::shared_ptr<VirtualNetSlot> new_shared_virtual_net_slot();

// 32 random bytes drawn once per start and sent with every registration.
using InstanceToken = std::array<uint8_t, 32>;
InstanceToken random_nonce32();
std::shared_ptr<const InstanceToken> new_instance_token();

// The instance's own endpoint addresses: (socket address, "TCP" or "UDP").
class LocalEndpoints {
 public:
  using Entry = std::pair<base::SocketAddr, std::string>;
  std::vector<Entry> get() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void replace(std::vector<Entry> entries) {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
  }
  void clear() { replace({}); }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

struct CoreContext {
  // --- core side (made by the start) ---
  std::shared_ptr<ConfigSlot> config;           // empty until the end of the start
  std::shared_ptr<VirtualNetSlot> virtual_net;  // filled by registration
  std::shared_ptr<RouteState> route_state;      // input/server/peer routes + route watch
  std::shared_ptr<RouteList> route_list;        // what forwarding reads
  std::shared_ptr<NatContext> nat;              // NAT description, change hook, punch back-off
  std::shared_ptr<LocalEndpoints> local_endpoints;
  // The stop notifier and stopped flag: requested when the CoreHandle goes.
  base::async::StopSource stop;

  // --- server side (filled by the server plug-in, null without one) ---
  std::shared_ptr<tunnel_core::server::ServerSide> server;
  // --- peer side (filled by the peer plug-in, null without one) ---
  std::shared_ptr<tunnel_core::p2p::PeerSide> peer;

  // One more reference of every handle.
  CoreContext clone() const { return *this; }
  bool stopped() const { return stop.stop_requested(); }

  // The core side's handles, made fresh (the side plug-ins fill theirs).
  static CoreContext make();
};

}  // namespace qel_core::core
