#pragma once
// What the instance knows about each of its servers, keyed by the server's
// index in the configured list, and the client list merged over all servers.
//
// Connection tasks write it (online state, rtt, the server's client table,
// subnet-sync state); the relay path, gateway and broadcast sends and the web
// service read it. Lock order: the table's lock first, the ClientTypeList's
// inside it; neither is held across a wait.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "qel_core/context/server_address.h"

namespace qel_core::tunnel_core::server {

struct ClientEntry {
  uint32_t client_type = 0;  // 0 node, 1 IKEv2, 2 WireGuard
  base::Ipv4 ip;
  bool online = false;
  bool operator==(const ClientEntry&) const = default;
};

// The merged client list.
class ClientTypeList {
 public:
  std::vector<ClientEntry> snapshot() const {
    std::shared_lock lock(mu_);
    return list_;
  }
  // The entry of `ip`, if listed.
  std::optional<ClientEntry> find(base::Ipv4 ip) const;

 private:
  friend class ServerStatusTable;
  mutable std::shared_mutex mu_;
  std::vector<ClientEntry> list_;
};

struct ServerStatus {
  context::ServerAddress server{"127.0.0.1:29872", context::ProtocolType::TlsTcp};
  std::vector<uint8_t> server_instance_id;
  std::vector<uint8_t> snapshot_hash;
  std::optional<std::string> server_version;
  std::optional<uint32_t> rtt;  // ms
  std::map<base::Ipv4, ClientEntry> clients;
  std::map<base::Ipv4, std::vector<base::Ipv4Net>> node_subnets;
  uint64_t data_version = 0;
  bool online = false;
  bool multi_link_supported = false;
  bool subnet_sync_supported = false;
};

// The merge: online servers first (an online entry beats an offline one, a
// greater client type wins among equals, online is OR-ed), then the
// entries of offline servers not yet listed, offline.
std::vector<ClientEntry> merge_client_tables(const std::map<uint32_t, ServerStatus>& servers);

class ServerStatusTable {
 public:
  explicit ServerStatusTable(std::shared_ptr<ClientTypeList> clients)
      : client_list_(std::move(clients)) {}

  const std::shared_ptr<ClientTypeList>& client_list() const { return client_list_; }

  // Replaces everything with default entries for `servers`; empties the
  // merged list.
  void rebuild(const std::vector<std::pair<uint32_t, context::ServerAddress>>& servers);
  // Keeps the entries of the listed servers as they are (a kept connection
  // stays online with its clients), adds default entries for new ones, drops
  // the rest, and merges the client list again.
  void retain(const std::vector<std::pair<uint32_t, context::ServerAddress>>& servers);

  // (creates) Returns the previous flag. Going offline zeroes data_version,
  // marks every client offline and empties snapshot_hash and node_subnets.
  // Recomputes the merged list.
  bool set_online(uint32_t id, bool online);
  // (creates) false also empties snapshot_hash and node_subnets.
  void set_subnet_sync_supported(uint32_t id, bool supported);
  void set_version(uint32_t id, std::optional<std::string> version);
  void set_server_identity(uint32_t id, std::vector<uint8_t> instance_id, bool multi_link);

  // Heartbeat answer: rtt of an existing entry.
  void set_rtt(uint32_t id, uint32_t rtt_ms);
  // A client-list push; returns the addresses whose online state changed
  // in the merged list (their punch back-off is forgotten by the caller).
  // `rtt` is stored when given (the entry is created when missing).
  std::vector<base::Ipv4> apply_client_push(uint32_t id, uint64_t data_version,
                                            std::vector<ClientEntry> list, bool is_all,
                                            base::Ipv4 own, std::optional<uint32_t> rtt);
  // A subnet-sync answer (the entry is created when missing).
  void apply_subnet_sync(uint32_t id, std::vector<uint8_t> hash,
                         std::map<base::Ipv4, std::vector<base::Ipv4Net>> subnets);

  // Readers (shared lock held only inside).
  std::optional<ServerStatus> get(uint32_t id) const;
  std::map<uint32_t, ServerStatus> snapshot() const;
  uint64_t data_version(uint32_t id) const;  // 0 without an entry
  // The snapshot hash when the entry is online and supports subnet sync.
  std::optional<std::vector<uint8_t>> sync_hash(uint32_t id) const;

  // Runs `f(const std::map<uint32_t, ServerStatus>&)` under the shared lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(servers_);
  }

 private:
  void publish_merged_locked();

  mutable std::shared_mutex mu_;
  std::map<uint32_t, ServerStatus> servers_;
  std::shared_ptr<ClientTypeList> client_list_;
};

}  // namespace qel_core::tunnel_core::server
