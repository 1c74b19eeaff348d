#pragma once
// The subscription control connection of one server-managed instance: it
// registers with the join id and a proof of the credential key, has every
// envelope verified, applied and acknowledged, applies the pushes the relay
// connections queued, pings, and reconnects after every failure. What it
// applies reaches the instance through the subscription source.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/stop.h"
#include "qel_core/context/subscription_link.h"
#include "qel_core/managed_config/envelope.h"

namespace qel_core {
class InstanceLog;
}
namespace qel_core::tunnel_core::server {
class PendingConfigPushes;
}

namespace qel_core::managed_config {

struct Timings {
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds silence{45000};  // more than this without a frame ends it
  std::chrono::milliseconds pause{5000};     // between cycles
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds response_timeout{10000};
  std::chrono::milliseconds queued_push_check{1000};  // longest wait before queued pushes
};

inline constexpr std::string_view kNoEndpoint = "no subscription endpoint resolved";
inline constexpr std::string_view kUnexpectedRegistration =
    "server returned an unexpected subscription registration response";
inline constexpr std::string_view kHeartbeatTimedOut = "subscription heartbeat timed out";
inline constexpr std::string_view kUnexpectedMessage =
    "unexpected message on subscription control connection";

// One acknowledged envelope: its revision and TOML text, and the reason it
// was not applied when its text is not TOML.
struct Acknowledged {
  uint64_t revision = 0;
  const std::string& toml;
  const base::Error* refused = nullptr;
};
// Told of every acknowledged envelope, on the task's strand; it must not
// block.
using AckObserver = std::function<void(const Acknowledged&)>;

// What a refused message is told as: this context over the receive's error.
inline constexpr std::string_view kMessageRefused = "服务端下发的订阅消息超过大小上限，未接收";
// Told, with that error, each time the server sent a message (a push, or
// the answer to a registration) over the transport's size limit: it was not
// read, so its revision is not known, and the connection ends and is made
// again. On the task's strand; it must not block.
using RefusalObserver = std::function<void(const base::Error&)>;

struct ControlTaskInputs {
  context::SubscriptionLink link;  // instance_id set by the caller
  SourceSender source;             // owned by the task: its end closes the source
  base::async::StopToken stop;
  // The task's last applied revision, shared with registrations, the
  // renderer and the state file.
  std::shared_ptr<std::atomic<uint64_t>> applied_revision;
  // Pushes the relay connections queued; null when none are taken.
  std::shared_ptr<tunnel_core::server::PendingConfigPushes> pending;
  std::shared_ptr<InstanceLog> log;  // the private "subscription" log; made when null
  Timings timings;
  AckObserver on_acknowledged;  // may be empty
  RefusalObserver on_refused;   // may be empty
};

// Runs until the stop is requested (or the task is abandoned); reports only
// through the source. The source closes when the task ends.
boost::asio::awaitable<void> subscription_control_task(ControlTaskInputs in);

}  // namespace qel_core::managed_config
