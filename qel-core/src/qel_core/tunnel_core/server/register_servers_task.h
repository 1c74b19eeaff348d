#pragma once
// The registration task: the last task of an instance start. With a fixed
// virtual address it applies that address and leaves registration to the
// connection tasks; otherwise it registers with the single server and
// applies the address the server assigns. Then it starts one connection task
// per server, reports the outcome and ends. A refusal by the server ends it
// with that message; any other failure is retried every 5 s.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/ipv4.h"
#include "qel_core/core/registration_status.h"
#include "qel_core/tunnel_core/server/connection.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core {
class InstanceLog;
}

namespace qel_core::core {
class TaskGroup;
}

namespace qel_core::tunnel_core::server {

struct RegisterServers {
  std::vector<ServerConnection> records;  // configuration order
  std::optional<base::Ipv4Net> fixed;     // the configured address and prefix
  ServerTaskContext ctx;
  std::shared_ptr<core::TaskGroup> group;  // the connection tasks go here
  std::shared_ptr<InstanceLog> log;        // may be null
  std::optional<base::async::WatchSender<core::RegistrationStatus>> outcome;
};

boost::asio::awaitable<void> register_servers_task(RegisterServers in);

// The long form of an error: its message; with causes, a blank line,
// "Caused by:" and one cause per line.
std::string long_form(const base::Error& e);

}  // namespace qel_core::tunnel_core::server
