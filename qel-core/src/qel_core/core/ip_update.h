#pragma once
// Applies a change of the network part of a running instance's configuration
// (virtual address, input routes, device name, MTU) without a restart, then
// tells every online server the new address with a fast re-registration.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/route_list.h"

namespace qel_core::core {
struct CoreHandle;
}

namespace qel_core::core::ip_update {

// How far an update that succeeded got: Partial when the servers could not be
// told the new address (the device and the shared state carry it anyway).
struct UpdateOutcome {
  bool partial = false;
  std::optional<base::Error> fast_reg_error;  // why the fast re-registration failed
};

// The device is changed first; the shared state takes the new address only
// after the device accepted it, so a failing device step leaves the old
// address everywhere. A fast re-registration that reached no server is
// reported as partially applied (a warning, in the program and instance
// logs); the update still succeeds.
boost::asio::awaitable<base::Result<UpdateOutcome>> update_virtual_ip(CoreHandle& core,
                                                                      context::CoreConfig next,
                                                                      Routes routes);

// The fast re-registration packet for `ip`: type 22, TTL 1/1, server flag.
base::Result<base::TransmissionBuffer> build_fast_reg_packet(base::Ipv4 ip);

}  // namespace qel_core::core::ip_update
