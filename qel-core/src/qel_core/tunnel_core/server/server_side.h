#pragma once
// The server side of one running instance: what the core start makes for
// the servers and hands to every task through CoreContext::server.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/ipv4.h"

#include "base/async/snapshot.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "qel_core/tunnel_core/server/connection.h"
#include "qel_core/tunnel_core/server/connection_timings.h"
#include "qel_core/tunnel_core/server/inbound.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "qel_core/tunnel_core/server/server_registry.h"
#include "qel_core/tunnel_core/server/status_table.h"

namespace qel_core::core {
class VirtualNetSlot;
class RuntimeSettingsHandle;
class NatContext;
class RouteState;
class RouteList;
}  // namespace qel_core::core
namespace qel_core::crypto {
class PacketCipher;
}
namespace qel_core::fec {
class FecDecoder;
}

namespace qel_core::tunnel_core::server {

using RpcChannelMap = std::map<uint32_t, std::shared_ptr<RpcChannel>>;

struct ServerSide {
  std::shared_ptr<ClientTypeList> clients = std::make_shared<ClientTypeList>();
  std::shared_ptr<ServerStatusTable> status = std::make_shared<ServerStatusTable>(clients);
  // Views of `registry`, swapped whenever the server list changes.
  base::async::Snapshot<ServerSet> servers;  // current connections and queues
  base::async::Snapshot<RpcChannelMap> rpc;
  std::shared_ptr<BroadcastDedup> broadcast_dedup = std::make_shared<BroadcastDedup>();

  // Seams (swapped atomically; null: that kind of packet is dropped).
  base::async::Snapshot<std::shared_ptr<InboundDelivery>> delivery;
  base::async::Snapshot<std::shared_ptr<PeerControl>> peer;
  base::async::Snapshot<ConfigPushHandler> config_push;
  // Each server's flag of a registration that passed the subscription
  // credential check (set by its connection at every registration).
  base::async::Snapshot<std::map<uint32_t, std::shared_ptr<std::atomic<bool>>>>
      subscription_verified;

  ConnectionTimings timings;

  // Every server by id: address, task, queue, remote calls, credential flag.
  ServerRegistry registry;
};

// The instance handles every server task holds (one more reference each).
struct ServerTaskContext {
  std::shared_ptr<ServerSide> side;
  std::shared_ptr<core::VirtualNetSlot> virtual_net;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<core::NatContext> nat;
  std::shared_ptr<core::RouteState> route_state;
  std::shared_ptr<core::RouteList> route_list;
  std::shared_ptr<const crypto::PacketCipher> cipher;  // null without a password
  std::shared_ptr<fec::FecDecoder> fec;  // the instance's one, shared with the p2p side
  // The node's own output subnets (relayed client traffic may be for them).
  std::shared_ptr<const std::vector<base::Ipv4Net>> output_subnets;
};

}  // namespace qel_core::tunnel_core::server
