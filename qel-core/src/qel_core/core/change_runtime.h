#pragma once
// The run-time changes of a running instance that need no restart: the
// policy (peer lists, STUN servers, punch and relay flags), swapped as one
// settings snapshot, and the server list, moved connection by connection.
// Both change the running configuration in place and are called one at a
// time (the web layer holds the instance's lock).

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/context/core_config.h"

namespace qel_core::core {

struct CoreHandle;

// Publishes a settings snapshot made from `next` (the core's FEC encoder when
// `next` turns FEC on; subnet mappings, network ranges, input and output
// routes kept from the current snapshot), whose change signals move the peer
// and NAT test tasks; then copies the policy keys into the running
// configuration. Logs "已应用策略类配置变更" to the instance log.
void apply_policy_change(CoreHandle& core, const context::CoreConfig& next);

// Moves the instance to `servers`: removed servers' connection tasks are
// stopped ("已停止服务端连接任务: {id} {server}"), new servers get a task under
// the next id ("已为新增服务端创建连接任务: {id} {server}"), kept ones keep
// their connection and status. Instance log "已应用服务端地址变更".
// Fails, changing nothing, with "服务端连接任务已停止，无法应用地址变更" when the
// instance's tasks are stopped.
boost::asio::awaitable<base::Result<void>> apply_server_change(
    CoreHandle& core, std::vector<context::ServerAddress> servers);

}  // namespace qel_core::core
