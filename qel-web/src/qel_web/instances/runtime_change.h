#pragma once
// Brings a running instance in line with a runtime change (a server-managed
// configuration or a new inbound route list) while it keeps running where
// that is possible.
//
// The decision is a pure function of the running configuration, the new one,
// the address in use and the published routes (`plan_runtime_change`); the
// apply runs the plan's steps in a fixed order: rebuild, or policy, server
// list, network, device restart, then the device event.
//
//   auto plan = plan_runtime_change({running, next, in_use, published, routes});
//   if (plan.refused) ...;           // MTU below 1280: nothing happens
//   else if (plan.rebuild) ...;      // "password", "servers"... first rebuild key
//   else { policy, servers, network, restart_device }

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/core/route_list.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_web/instances/network_manager.h"

namespace qel_core::core {
class NetworkInfo;
}

namespace qel_web {

// The lowest MTU a change may set.
inline constexpr uint16_t kRuntimeMinMtu = 1280;

struct RuntimeChangeInputs {
  const qel_core::context::CoreConfig& running;
  const qel_core::context::CoreConfig& next;
  std::optional<qel_core::protocol::VirtualNetInfo> in_use;  // none before registration
  const qel_core::core::Routes& published;                   // what forwarding reads now
  const qel_core::core::Routes& routes;                      // the change's inbound routes
};

struct RuntimeChangePlan {
  // The change is refused before anything happens (the text to report).
  std::optional<std::string> refused;
  // The first rebuild key that differs: the instance is built again and no
  // other step runs.
  std::optional<std::string_view> rebuild;
  bool policy = false;
  bool servers = false;
  bool network = false;
  // The new configuration drops the device name the running one has, and the
  // network step does not record that itself.
  bool restart_device = false;

  bool operator==(const RuntimeChangePlan&) const = default;
};

RuntimeChangePlan plan_runtime_change(const RuntimeChangeInputs& in);

// True when what the change sources hold is not what the running core runs:
// a held delivery other than the one it was built from (or last brought in
// line with), or an inbound route list other than the published one.
bool sources_differ_from_core(const std::optional<qel_core::context::ManagedConfigUpdate>& held,
                              const qel_core::context::ManagedConfigUpdate* running,
                              const qel_core::core::Routes& source_routes,
                              const qel_core::core::Routes& published);

// True when a policy key (peer lists, STUN servers, punch and relay flags)
// differs.
bool policy_differs(const qel_core::context::CoreConfig& a, const qel_core::context::CoreConfig& b);

// Applies `change` to the instance held by `info` (its lock held by the
// caller). A failed rebuild leaves the instance without a core.
boost::asio::awaitable<base::Result<void>> apply_runtime_change(qel_core::core::NetworkInfo& info,
                                                                RuntimeChange change);

// The program's applier: changes come from the instance's route source and,
// for a server-managed instance, its subscription source.
std::shared_ptr<RuntimeChangeApplier> core_change_applier();

}  // namespace qel_web
