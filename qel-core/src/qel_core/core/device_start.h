#pragma once
// The device start after registration: wait until registration produced the
// node's virtual network record, then create the device and its loops (or,
// in mode no, only apply the routes), set the address, reconcile the system
// routes and run the `device_applied` script.

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/core/route_list.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::core {

struct CoreHandle;

// The registered record: at once when `virtual_net` holds one; else waits on
// the registration watch. Failed(T) gives T; a watch closed while pending
// "网络注册在完成前被停止"; Registered without a record "network is not registered".
boost::asio::awaitable<base::Result<protocol::VirtualNetInfo>> wait_registered(CoreHandle& core);

// Stores the route list; with a device sets its address and reconciles the
// system routes.
boost::asio::awaitable<base::Result<void>> apply_device_network(Routes routes, CoreHandle& core,
                                                                protocol::VirtualNetInfo net);

// The whole device start on a running core (the part of NetworkInfo::start_device
// after its "running" check).
boost::asio::awaitable<base::Result<protocol::VirtualNetInfo>> start_device(CoreHandle& core);

}  // namespace qel_core::core
