/*
 * Starts the configured event script as a separate process and never blocks on it. The functions
 * assemble ordered key/value pairs for each event, and build_args turns them into argv entries.
 * run spawns the program with an environment that has the secret variables removed, then hands the
 * child to a detached waiter coroutine on the given executor. Spawn failures are only logged.
 * run_device_event and the values helpers adapt instance state (VirtualNetInfo, MTU, TUN name) to
 * these pairs.
 */
#include "qel_core/event_script.h"

#include "base/async/spawn.h"
#include "base/log.h"
#include "qel_core/context/text.h"

namespace qel_core::event_script {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::event_script");
  return log;
}

}  // namespace

std::vector<std::string> script_environment() {
  // kSecretVariables is filtered out of the inherited environment before any spawn.
  return platform::environment_without(kSecretVariables);
}

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::Disconnected:
      return "disconnected";
    case EventKind::Reconnected:
      return "reconnected";
    case EventKind::DeviceApplied:
      return "device_applied";
  }
  // Reached only for a value outside the three enumerators.
  return "device_applied";
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A path that is only white space counts as no script.
  auto t = context::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> build_args(EventKind event, const EventValues& values) {
  std::vector<std::string> args;
  // One slot for the event text and two per pair. {("mtu","1380")} with DeviceApplied gives
  // ["device_applied", "--mtu", "1380"].
  args.reserve(1 + 2 * values.size());
  args.emplace_back(to_string(event));
  for (const auto& [key, value] : values) {
    args.push_back("--" + key);
    args.push_back(value);
  }
  return args;
}

boost::asio::awaitable<void> wait_child(platform::ChildProcess child) {
  (void)co_await child.wait();
}

void run(const boost::asio::any_io_executor& ex, const std::optional<std::string>& path,
         EventKind event, const EventValues& values) {
  if (!path) return;
  // The arguments go straight to the process as separate entries, with no shell in between.
  auto child = platform::spawn_process(*path, build_args(event, values), script_environment());
  if (!child) {
    SPDLOG_LOGGER_ERROR(logger(), "事件脚本执行失败: {}: {}", *path, child.error().full());
    return;
  }
  SPDLOG_LOGGER_INFO(logger(), "事件脚本已触发: {} {}", to_string(event), *path);
  // The waiter runs detached on `ex`, so run returns right after the spawn.
  base::async::spawn_logged(ex, wait_child(std::move(*child)), logger(), "event script waiter");
}

EventValues net_values(const protocol::VirtualNetInfo& net) {
  EventValues v;
  v.emplace_back("ip", net.ip.to_string());
  v.emplace_back("prefix-length", std::to_string(net.prefix_len));
  // "-" keeps the key present for nets without a gateway.
  v.emplace_back("gateway", net.gateway ? net.gateway->to_string() : "-");
  v.emplace_back("broadcast", net.broadcast.to_string());
  return v;
}

EventValues device_values(const protocol::VirtualNetInfo& net, std::optional<uint16_t> mtu,
                          const std::optional<std::string>& tun_name) {
  EventValues v = net_values(net);
  // The fallback MTU is only what the script is told.
  v.emplace_back("mtu", std::to_string(mtu.value_or(kDefaultMtu)));
  if (tun_name) v.emplace_back("tun-name", *tun_name);
  return v;
}

void run_device_event(const boost::asio::any_io_executor& ex,
                      const std::optional<std::string>& path, context::DeviceMode mode,
                      const std::optional<protocol::VirtualNetInfo>& net,
                      std::optional<uint16_t> mtu, const std::optional<std::string>& tun_name) {
  // No event before registration has produced a VirtualNetInfo, or in device mode "no".
  if (mode == context::DeviceMode::No || !net) return;
  run(ex, path, EventKind::DeviceApplied, device_values(*net, mtu, tun_name));
}

EventValues disconnected_values(std::string server) {
  EventValues v;
  v.emplace_back("server", std::move(server));
  return v;
}

EventValues reconnected_values(std::string server,
                               const std::optional<protocol::VirtualNetInfo>& net) {
  EventValues v = disconnected_values(std::move(server));
  if (net) {
    // The server key stays first; the net values, when present, follow in net_values order.
    for (auto& kv : net_values(*net)) v.push_back(std::move(kv));
  }
  return v;
}

}  // namespace qel_core::event_script
