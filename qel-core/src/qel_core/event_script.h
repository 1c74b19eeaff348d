#pragma once
// The user's event script: a program named by the configuration key
// `event_script`, started (never waited for) when the virtual device has been
// applied, when a server connection is lost and when it registers again.
//
// The program gets the event's text as its first argument, then one "--key"
// and one value argument per pair, each as a separate argv entry: no shell is
// involved, so values with spaces, quotes or shell characters arrive
// unchanged. Standard streams go to /dev/null. The environment is the
// instance's, without the variables that carry its secrets. Success and
// failure are only logged (target qel_core::event_script); the caller always
// carries on. A started script is independent of the instance and may run as
// long as it likes; a detached task reaps it when it ends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/process.h"
#include "qel_core/context/device_mode.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::event_script {

enum class EventKind : uint8_t { Disconnected = 0, Reconnected = 1, DeviceApplied = 2 };

// "disconnected", "reconnected", "device_applied".
std::string_view to_string(EventKind kind);

// Ordered (key, value) pairs; keys are fixed ASCII texts such as "ip".
using EventValues = std::vector<std::pair<std::string, std::string>>;

// Variables of the instance's environment that a script never sees: the
// management token.
inline constexpr std::array<std::string_view, 1> kSecretVariables = {"QEL_WEB_TOKEN"};

// The environment a script starts with: the instance's, without the secrets.
std::vector<std::string> script_environment();

// The MTU reported to the script when the configuration sets none.
inline constexpr uint16_t kDefaultMtu = 1380;

// The configured path with Unicode white space removed at both ends; nullopt
// when nothing is left (no script).
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text);

// The script's arguments after the program: the event's text, then "--key",
// value for every pair in order.
std::vector<std::string> build_args(EventKind event, const EventValues& values);

// Starts the script at `path` (nothing at all without a path) and returns as
// soon as the process was created or failed to start. Logs
// "事件脚本已触发: {event} {path}" or "事件脚本执行失败: {path}: {error}".
// The process is reaped by a detached task on `ex`.
void run(const boost::asio::any_io_executor& ex, const std::optional<std::string>& path,
         EventKind event, const EventValues& values);

// Waits for a started script to end and discards its status.
boost::asio::awaitable<void> wait_child(platform::ChildProcess child);

// "ip", "prefix-length", "gateway" ("-" without one) and "broadcast" of `net`.
EventValues net_values(const protocol::VirtualNetInfo& net);

// The device event's values: the net values, then "mtu" (the configured one,
// else 1380) and, only when configured, "tun-name".
EventValues device_values(const protocol::VirtualNetInfo& net, std::optional<uint16_t> mtu,
                          const std::optional<std::string>& tun_name);

// The device event as the instance raises it: nothing with device mode "no"
// or before registration produced a VirtualNetInfo (`net`, copied by the
// caller under its lock); otherwise `run` with device_applied.
void run_device_event(const boost::asio::any_io_executor& ex,
                      const std::optional<std::string>& path, context::DeviceMode mode,
                      const std::optional<protocol::VirtualNetInfo>& net,
                      std::optional<uint16_t> mtu, const std::optional<std::string>& tun_name);

// Values of a lost server connection: "server" with the server's text form.
EventValues disconnected_values(std::string server);
// Values of a connection that registered again: "server", then the net values
// when the instance has a VirtualNetInfo.
EventValues reconnected_values(std::string server,
                               const std::optional<protocol::VirtualNetInfo>& net);

}  // namespace qel_core::event_script
