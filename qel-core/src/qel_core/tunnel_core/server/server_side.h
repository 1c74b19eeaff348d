#pragma once
// The server side of one running instance: what the core start makes for
// the servers and hands to every task through CoreContext::server.

#include <cstdint>
#include <map>
#include <memory>

#include "base/async/snapshot.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "qel_core/tunnel_core/server/connection_timings.h"
#include "qel_core/tunnel_core/server/inbound.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "qel_core/tunnel_core/server/status_table.h"

namespace qel_core::tunnel_core::server {

using RpcChannelMap = std::map<uint32_t, std::shared_ptr<RpcChannel>>;

struct ServerSide {
  std::shared_ptr<ClientTypeList> clients = std::make_shared<ClientTypeList>();
  std::shared_ptr<ServerStatusTable> status = std::make_shared<ServerStatusTable>(clients);
  base::async::Snapshot<ServerSet> servers;  // current connections and queues
  base::async::Snapshot<RpcChannelMap> rpc;
  std::shared_ptr<BroadcastDedup> broadcast_dedup = std::make_shared<BroadcastDedup>();

  // Seams (swapped atomically; null: that kind of packet is dropped).
  base::async::Snapshot<std::shared_ptr<RelayedPacketDecoder>> decoder;
  base::async::Snapshot<std::shared_ptr<InboundDelivery>> delivery;
  base::async::Snapshot<std::shared_ptr<PeerControl>> peer;
  base::async::Snapshot<ConfigPushHandler> config_push;

  ConnectionTimings timings;
};

}  // namespace qel_core::tunnel_core::server
