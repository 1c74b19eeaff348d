#pragma once
// Every server a running instance is connected to, by server id: its address,
// its connection task, its send queue, its remote-call table and its
// subscription credential flag; and the counter that gives new servers their
// ids. The registry is the one place these are written; what the packet path,
// the remote calls and the subscription check read are views of it, published
// by atomic swap into the ServerSide (`servers`, `rpc`,
// `subscription_verified`) at the start and after every list change.
//
//   registry.init(side, records, queues);              // core start: ids 0..n-1, no task yet
//   auto records = registry.take_records();     // the registration task
//   registry.start(record, group, ctx, registered);          // a listed server's task
//   auto moved = co_await registry.change(side, running);  // a new server list
//
// One short blocking lock, never held across a wait: a removed server's task
// is aborted and awaited after it left the registry. Between that and the
// publication readers keep the views they loaded.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel_core/context/core_config.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/server/connection.h"

namespace qel_core::tunnel_core::server {

struct ServerSide;
struct ServerTaskContext;

// What a server that joins a running instance is built from.
struct ServerSpawner {
  std::shared_ptr<core::TaskGroup> group;  // the connection tasks' group
  std::shared_ptr<ServerTaskContext> ctx;
  context::ServerHandles handles;
  std::optional<uint32_t> outbound_index;
};

using core::ServerListMoves;

class ServerRegistry {
 public:
  struct Entry {
    uint32_t id = 0;
    context::ServerAddress server;
    core::TaskRef task;  // no id until the task runs
    std::optional<ServerSendQueue> queue;
    std::shared_ptr<RpcChannel> rpc;
    std::shared_ptr<std::atomic<bool>> subscription_verified;
  };

  // The start: one entry per record (configuration order) with the sending
  // end of its queue (same order), the views and the status table published,
  // the records kept for the registration task.
  void init(ServerSide& side, std::vector<ServerConnection> records,
            std::vector<ServerSendQueue> queues);
  // The records waiting for the registration task (taken once).
  std::vector<ServerConnection> take_records();
  void set_spawner(ServerSpawner spawner);
  // The instance went: the spawner's task context holds the server side
  // itself, so it is dropped to let the side go.
  void drop_spawner();

  // Starts the connection task of `record` when its server is still listed;
  // false (the record is dropped) when a list change removed it meanwhile or
  // the group is closed.
  bool start(ServerConnection record, core::TaskGroup& group, const ServerTaskContext& ctx,
             bool registered);

  // Moves the registry to `running.server`: servers no longer listed are
  // taken out and their tasks aborted and awaited; new ones get the next ids
  // and a task each; kept servers keep their ids, tasks, queues and status.
  // Then the views and the status table are published again.
  boost::asio::awaitable<ServerListMoves> change(ServerSide& side,
                                                 const context::CoreConfig& running);

  // Copies, for readers outside the packet path (tests, the views).
  std::vector<Entry> entries() const;
  uint32_t next_id() const;

 private:
  void publish_locked(ServerSide& side);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // list order
  uint32_t next_id_ = 0;
  std::vector<ServerConnection> records_;
  std::optional<ServerSpawner> spawner_;
};

}  // namespace qel_core::tunnel_core::server
