/*
 * Owns the list of server entries (id, address, task, send queue, call channel, credential flag)
 * under one mutex and republishes read-only views of it into ServerSide. init fills the entries
 * from the records made at core start, take_records hands those records to the registration task,
 * and start attaches a connection task to an entry that is still listed. change moves the registry
 * to a new server list in three phases. It computes the kept, removed and added servers under the
 * lock, aborts removed tasks without the lock, then spawns tasks, sorts and publishes under the
 * lock again. Every write ends in publish_locked, which swaps in new ServerSet, channel and
 * credential maps and trims the status table.
 */
#include "qel_core/tunnel_core/server/server_registry.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "qel_core/core/core_context.h"
#include "qel_core/tunnel_core/server/connection_manager.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;

namespace {

bool listed(const std::vector<context::ServerAddress>& list, const context::ServerAddress& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void ServerRegistry::init(ServerSide& side, std::vector<ServerConnection> records,
                          std::vector<ServerSendQueue> queues) {
  std::lock_guard lock(mu_);
  entries_.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    Entry e;
    // Queues are paired with records by index; a record past the end of `queues` gets an entry
    // without a queue.
    if (i < queues.size()) e.queue = std::move(queues[i]);
    e.id = r.server_id;
    e.server = r.settings.server;
    e.rpc = r.rpc;
    e.subscription_verified = r.subscription_verified;
    entries_.push_back(std::move(e));
    // Example: records with ids 0, 1 and 2 leave next_id_ at 3, so servers added later never reuse
    // an id.
    next_id_ = std::max(next_id_, r.server_id + 1);
  }
  records_ = std::move(records);
  publish_locked(side);
}

std::vector<ServerConnection> ServerRegistry::take_records() {
  std::lock_guard lock(mu_);
  // A second call returns an empty list.
  return std::exchange(records_, {});
}

void ServerRegistry::set_spawner(ServerSpawner spawner) {
  std::lock_guard lock(mu_);
  spawner_ = std::move(spawner);
}

void ServerRegistry::drop_spawner() {
  // `gone` is declared before the lock, so the old spawner is destroyed after mu_ is released. Its
  // context can hold the ServerSide that owns this registry.
  std::optional<ServerSpawner> gone;
  std::lock_guard lock(mu_);
  gone.swap(spawner_);
}

bool ServerRegistry::start(ServerConnection record, core::TaskGroup& group,
                           const ServerTaskContext& ctx, bool registered) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.id == record.server_id; });
  if (it == entries_.end()) return false;
  // The task is spawned while mu_ is held, so a concurrent change cannot remove the entry between
  // the check and storing the task ref.
  auto ref = spawn_server_connection_task(std::move(record), group, ctx, registered);
  if (!ref) return false;
  it->task = *ref;
  return true;
}

asio::awaitable<ServerListMoves> ServerRegistry::change(ServerSide& side,
                                                        const context::CoreConfig& running) {
  ServerListMoves moves;
  std::vector<Entry> removed;
  std::vector<std::pair<Entry, ServerConnection>> added;
  std::optional<ServerSpawner> spawner;
  {
    std::lock_guard lock(mu_);
    // The spawner is copied so that the later phases use the one seen here, even if set_spawner or
    // drop_spawner runs while removed tasks are awaited.
    spawner = spawner_;
    std::vector<Entry> kept;
    for (auto& e : entries_) {
      (listed(running.server, e.server) ? kept : removed).push_back(std::move(e));
    }
    entries_ = std::move(kept);
    // Records of removed servers are dropped here too, so a later take_records or start never
    // brings them back.
    std::erase_if(records_, [&](const ServerConnection& r) {
      return !listed(running.server, r.settings.server);
    });
    for (const auto& server : running.server) {
      const auto same = [&](const Entry& e) { return e.server == server; };
      if (std::any_of(entries_.begin(), entries_.end(), same)) continue;
      if (std::any_of(added.begin(), added.end(), [&](const auto& a) { return same(a.first); })) {
        continue;  // listed twice: one connection
      }
      Entry e;
      // Ids come from the counter and are never reused for another server.
      e.id = next_id_++;
      e.server = server;
      auto one = running;
      // Each new server gets a config whose list holds only itself, hence index 0 in
      // build_connect_config.
      one.server = {server};
      auto settings =
          spawner ? context::build_connect_config(one, 0, spawner->outbound_index, spawner->handles)
                  : context::build_connect_config(one, 0, std::nullopt, {});
      auto [queue, receiver] = make_server_send_queue();
      e.queue = std::move(queue);
      e.rpc = std::make_shared<RpcChannel>();
      auto record = ServerConnection::make(e.id, std::move(settings), std::move(receiver), e.rpc,
                                           running.event_script);
      e.subscription_verified = record.subscription_verified;
      added.emplace_back(std::move(e), std::move(record));
    }
  }
  for (auto& e : removed) {
    // Aborting and awaiting suspends, so this runs without mu_. Readers keep the old views until
    // publish_locked below.
    co_await core::TaskGroup::abort_and_wait(e.task);
    moves.stopped.emplace_back(e.id, context::server_display(e.server));
  }
  std::lock_guard lock(mu_);
  for (auto& [e, record] : added) {
    // Without a spawner group and context the entry is still listed and reported as started, but
    // it has no task.
    if (spawner && spawner->group && spawner->ctx) {
      if (auto ref = spawn_server_connection_task(std::move(record), *spawner->group, *spawner->ctx,
                                                  false)) {
        e.task = *ref;
      }
    }
    moves.started.emplace_back(e.id, context::server_display(e.server));
    entries_.push_back(std::move(e));
  }
  // List order, so the views keep the configuration's order of servers.
  std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    const auto at = [&](const Entry& e) {
      return std::find(running.server.begin(), running.server.end(), e.server) -
             running.server.begin();
    };
    return at(a) < at(b);
  });
  publish_locked(side);
  if (spawner && spawner->ctx && spawner->ctx->virtual_net && spawner->ctx->route_state) {
    if (auto net = spawner->ctx->virtual_net->get()) {
      // Runs after publishing, so routes are rebuilt from the status table as retain just left it.
      rebuild_server_subnet_routes(*side.status, *spawner->ctx->route_state, net->ip);
    }
  }
  co_return moves;
}

std::vector<ServerRegistry::Entry> ServerRegistry::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

uint32_t ServerRegistry::next_id() const {
  std::lock_guard lock(mu_);
  return next_id_;
}

// Called with mu_ held. Each view is built fresh and swapped in whole, so readers never see a
// half-built one.
void ServerRegistry::publish_locked(ServerSide& side) {
  auto set = std::make_shared<ServerSet>();
  auto channels = std::make_shared<RpcChannelMap>();
  auto verified = std::make_shared<std::map<uint32_t, std::shared_ptr<std::atomic<bool>>>>();
  std::vector<std::pair<uint32_t, context::ServerAddress>> addresses;
  set->status = side.status;
  for (const auto& e : entries_) {
    set->ids.push_back(e.id);
    // An entry without a queue is absent from `queues`, so send_to_server fails for it.
    if (e.queue) set->queues.emplace(e.id, *e.queue);
    (*channels)[e.id] = e.rpc;
    (*verified)[e.id] = e.subscription_verified;
    addresses.emplace_back(e.id, e.server);
  }
  // retain keeps the status of kept ids, so a kept connection stays online with its clients.
  side.status->retain(addresses);
  side.servers.store(std::move(set));
  side.rpc.store(std::move(channels));
  side.subscription_verified.store(std::move(verified));
}

}  // namespace qel_core::tunnel_core::server
