#pragma once
// One long-lived task per server: it (re)registers, checks that the answer
// still describes the node's virtual network, publishes the server's state,
// fires the event script on reconnection and disconnection, and runs the
// data loop: queued packets out as bounded batches, frames in to the
// dispatch, a heartbeat every 5 s, the end after 20 s of silence (steady
// clock), a subnet-sync request every 10 s. It is the only writer of its
// transport. It ends only when its group aborts it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/server/connection.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::core {
class TaskGroup;
struct TaskRef;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::server {

// The display form of a server for logs and event arguments: scheme and
// address, with any user name and password of a URL inside removed.
using context::server_display;

// A registration request built from the server's settings and the
// instance handles they carry, read now.
qel::control::RegRequestMsg build_registration_request(const context::ServerSettings& settings,
                                                       uint32_t server_index,
                                                       protocol::RegisterMode mode);

// A Reg answer the node can use: ip not 0.0.0.0, prefix length at most 30
// (the wire value), gateway inside the network and neither the node's
// address nor the network or broadcast address. Errors: "invalid virtual
// IP 0.0.0.0", "invalid IP prefix length", "invalid gateway {}".
base::Result<void> check_reg_answer(const protocol::ResponseKind::Reg& reg);

// Resolves the server's targets and registers on the first that answers;
// the answer of any kind, or the last target's error. A Reg answer that
// fails check_reg_answer ends the call with that error. The slot stays
// connected only with a usable Reg answer.
boost::asio::awaitable<base::Result<protocol::ResponseKind>> connect_and_register(
    ServerConnection& conn, protocol::RegisterMode mode, const ConnectionTimings& timings);

// The node's network record still fits the answer (a first gateway is
// recorded).
bool network_check(core::VirtualNetSlot& slot, const protocol::ResponseKind::Reg& reg);

// The ping of the data loop: PingTurn with wall-clock ms and data_version.
base::TransmissionBuffer build_ping_turn(uint64_t now_ms, uint64_t data_version);
// The subnet-sync request (an empty payload before the first answer).
base::TransmissionBuffer build_subnet_sync_request(const std::vector<uint8_t>& hash);

// Starts the task of `conn` in `group` (keep_open: the last server ending
// never closes the group). None when the group is closed or the record's
// queue receiver was taken before.
std::optional<core::TaskRef> spawn_server_connection_task(ServerConnection conn,
                                                          core::TaskGroup& group,
                                                          ServerTaskContext ctx, bool registered);

// Offline in the status table, and the server-learned routes rebuilt.
void mark_server_disconnected(const ServerTaskContext& ctx, uint32_t server_id);

}  // namespace qel_core::tunnel_core::server
