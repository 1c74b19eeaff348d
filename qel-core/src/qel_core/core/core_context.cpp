/*
 * Creates the core side of an instance's shared context and the per-start random token. make gives
 * each core-side handle a new object and installs the back-off reset hook on the new NAT context,
 * leaving the server and peer handles null for their plug-ins to fill.
 */
#include "qel_core/core/core_context.h"

#include <openssl/rand.h>

#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"

namespace qel_core::core {

std::shared_ptr<VirtualNetSlot> new_shared_virtual_net_slot() {
  return std::make_shared<VirtualNetSlot>();
}

InstanceToken random_nonce32() {
  InstanceToken t{};
  if (RAND_bytes(t.data(), static_cast<int>(t.size())) != 1) {
    // The system random source failing leaves no safe token; never go on with zeros.
    std::abort();
  }
  return t;
}

// Held as const behind a shared pointer, so every holder reads the same token.
std::shared_ptr<const InstanceToken> new_instance_token() {
  return std::make_shared<const InstanceToken>(random_nonce32());
}

CoreContext CoreContext::make() {
  CoreContext c;
  c.config = std::make_shared<ConfigSlot>();
  c.virtual_net = new_shared_virtual_net_slot();
  c.route_state = std::make_shared<RouteState>();
  c.route_list = std::make_shared<RouteList>();
  c.nat = std::make_shared<NatContext>();
  install_backoff_reset_on_change(c.nat);
  c.local_endpoints = std::make_shared<LocalEndpoints>();
  return c;
}

}  // namespace qel_core::core
