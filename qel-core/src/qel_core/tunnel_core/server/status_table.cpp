/*
 * Keeps each server's status and the client list merged across servers, each under its own
 * shared_mutex. Connection tasks write per-server state through the setters. Those that change a
 * server's client table or online flag recompute the merged list, which readers take from
 * ClientTypeList without touching the table. Every writer that touches both locks takes the
 * table's lock first and the list's inside it.
 */
#include "qel_core/tunnel_core/server/status_table.h"

#include <mutex>
#include <set>

namespace qel_core::tunnel_core::server {

// This is a linear scan under the shared lock; the first match is returned.
std::optional<ClientEntry> ClientTypeList::find(base::Ipv4 ip) const {
  std::shared_lock lock(mu_);
  for (const auto& e : list_) {
    if (e.ip == ip) return e;
  }
  return std::nullopt;
}

std::vector<ClientEntry> merge_client_tables(const std::map<uint32_t, ServerStatus>& servers) {
  // Keyed by address, so the output is in address order and each address appears once.
  std::map<base::Ipv4, ClientEntry> merged;
  for (const auto& [id, s] : servers) {
    if (!s.online) continue;
    for (const auto& [ip, entry] : s.clients) {
      auto [it, inserted] = merged.try_emplace(ip, entry);
      if (inserted) continue;
      ClientEntry& held = it->second;
      const bool online = held.online || entry.online;
      if ((!held.online && entry.online) ||
          (held.online == entry.online && entry.client_type > held.client_type)) {
        held = entry;
      }
      held.online = online;
    }
  }
  // The second pass only fills in addresses no online server listed, always marked offline, so an
  // offline server never overrides an online one.
  for (const auto& [id, s] : servers) {
    if (s.online) continue;
    for (const auto& [ip, entry] : s.clients) {
      ClientEntry offline = entry;
      offline.online = false;
      merged.try_emplace(ip, offline);
    }
  }
  std::vector<ClientEntry> out;
  out.reserve(merged.size());
  for (auto& [ip, e] : merged) out.push_back(e);
  return out;
}

void ServerStatusTable::rebuild(
    const std::vector<std::pair<uint32_t, context::ServerAddress>>& servers) {
  std::unique_lock lock(mu_);
  // Both locks are taken in the documented order. The merged list is emptied but not recomputed,
  // since every entry is now default.
  std::unique_lock clients(client_list_->mu_);
  servers_.clear();
  client_list_->list_.clear();
  for (const auto& [id, address] : servers) {
    ServerStatus s;
    s.server = address;
    servers_[id] = std::move(s);
  }
}

void ServerStatusTable::retain(
    const std::vector<std::pair<uint32_t, context::ServerAddress>>& servers) {
  std::unique_lock lock(mu_);
  std::map<uint32_t, ServerStatus> next;
  for (const auto& [id, address] : servers) {
    auto it = servers_.find(id);
    // Moving out of the old map keeps a kept server's online flag, clients and rtt, while
    // `address` is refreshed.
    ServerStatus s = it != servers_.end() ? std::move(it->second) : ServerStatus{};
    s.server = address;
    next[id] = std::move(s);
  }
  servers_ = std::move(next);
  publish_merged_locked();
}

void ServerStatusTable::publish_merged_locked() {
  auto merged = merge_client_tables(servers_);
  std::unique_lock clients(client_list_->mu_);
  client_list_->list_ = std::move(merged);
}

bool ServerStatusTable::set_online(uint32_t id, bool online) {
  std::unique_lock lock(mu_);
  // operator[] creates a default entry for an unknown id.
  ServerStatus& s = servers_[id];
  const bool previous = s.online;
  s.online = online;
  if (!online) {
    s.data_version = 0;
    for (auto& [ip, c] : s.clients) c.online = false;
    s.snapshot_hash.clear();
    s.node_subnets.clear();
  }
  // Republished so that clients known only through this server show offline in the merged list.
  publish_merged_locked();
  return previous;
}

void ServerStatusTable::set_subnet_sync_supported(uint32_t id, bool supported) {
  std::unique_lock lock(mu_);
  ServerStatus& s = servers_[id];
  s.subnet_sync_supported = supported;
  // The merged client list does not depend on subnet state, so nothing is republished here.
  if (!supported) {
    s.snapshot_hash.clear();
    s.node_subnets.clear();
  }
}

void ServerStatusTable::set_version(uint32_t id, std::optional<std::string> version) {
  std::unique_lock lock(mu_);
  // Unlike the writers above, this setter does nothing for an unknown id, as do
  // set_server_identity and set_rtt.
  auto it = servers_.find(id);
  if (it != servers_.end()) it->second.server_version = std::move(version);
}

void ServerStatusTable::set_server_identity(uint32_t id, std::vector<uint8_t> instance_id,
                                            bool multi_link) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return;
  it->second.server_instance_id = std::move(instance_id);
  it->second.multi_link_supported = multi_link;
}

void ServerStatusTable::set_rtt(uint32_t id, uint32_t rtt_ms) {
  std::unique_lock lock(mu_);
  auto it = servers_.find(id);
  if (it != servers_.end()) it->second.rtt = rtt_ms;
}

std::vector<base::Ipv4> ServerStatusTable::apply_client_push(uint32_t id, uint64_t data_version,
                                                             std::vector<ClientEntry> list,
                                                             bool is_all, base::Ipv4 own,
                                                             std::optional<uint32_t> rtt) {
  std::vector<base::Ipv4> changed;
  std::unique_lock lock(mu_);
  ServerStatus& s = servers_[id];
  if (rtt) s.rtt = *rtt;
  s.data_version = data_version;
  std::map<base::Ipv4, ClientEntry> incoming;
  for (auto& e : list) {
    // The instance's own address is never stored.
    if (e.ip == own) continue;
    incoming[e.ip] = e;  // a later item for the same address wins
  }
  if (is_all) {
    s.clients = std::move(incoming);
  } else {
    // A partial push only adds or overwrites. Addresses it does not mention keep their old
    // entries.
    for (auto& [ip, e] : incoming) s.clients[ip] = e;
  }
  auto merged = merge_client_tables(servers_);
  std::unique_lock clients(client_list_->mu_);
  // The previous merged list is read under the same client-list lock that the new one is stored
  // under, so no other writer's list slips in between the comparison and the store.
  std::map<base::Ipv4, bool> before;
  for (const auto& e : client_list_->list_) before[e.ip] = e.online;
  std::set<base::Ipv4> seen;
  for (const auto& e : merged) {
    seen.insert(e.ip);
    auto it = before.find(e.ip);
    // Example: before {A online, B offline}, merged {A offline, C online}. A changed and C is new
    // and online, so both are reported. B vanished but was offline, so it is not reported.
    if (it == before.end() ? e.online : it->second != e.online) changed.push_back(e.ip);
  }
  for (const auto& [ip, was_online] : before) {
    if (!seen.contains(ip) && was_online) changed.push_back(ip);
  }
  client_list_->list_ = std::move(merged);
  return changed;
}

void ServerStatusTable::apply_subnet_sync(
    uint32_t id, std::vector<uint8_t> hash,
    std::map<base::Ipv4, std::vector<base::Ipv4Net>> subnets) {
  std::unique_lock lock(mu_);
  ServerStatus& s = servers_[id];
  s.snapshot_hash = std::move(hash);
  s.node_subnets = std::move(subnets);
}

std::optional<ServerStatus> ServerStatusTable::get(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(id);
  if (it == servers_.end()) return std::nullopt;
  return it->second;
}

std::map<uint32_t, ServerStatus> ServerStatusTable::snapshot() const {
  std::shared_lock lock(mu_);
  return servers_;
}

uint64_t ServerStatusTable::data_version(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(id);
  return it == servers_.end() ? 0 : it->second.data_version;
}

std::optional<std::vector<uint8_t>> ServerStatusTable::sync_hash(uint32_t id) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(id);
  if (it == servers_.end() || !it->second.online || !it->second.subnet_sync_supported) {
    return std::nullopt;
  }
  // The hash can be empty when no subnet-sync answer has been applied yet.
  return it->second.snapshot_hash;
}

}  // namespace qel_core::tunnel_core::server
