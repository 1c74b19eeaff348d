#pragma once
// Replaces the virtual device of a running instance, with its read and write
// loops, while everything else keeps running: the new device is made under
// the default name (the change dropped `tun_name`), the old loops are stopped,
// the new ones take over the same device inputs, and the new device gets the
// instance's address, MTU and routes. The old device closes once its loops
// have ended and the slot holds the new one.

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/route_list.h"

namespace qel_core::core {
struct CoreHandle;
}

namespace qel_core::tun {

// `next` is the change's configuration, `routes` its inbound routes. The
// running configuration records the new `mtu` and `tun_name` only once the
// new device is in place, so a failed restart is tried again by the next
// change. Instance log "已重启虚拟网卡".
boost::asio::awaitable<base::Result<void>> restart_device(core::CoreHandle& core,
                                                          const context::CoreConfig& next,
                                                          core::Routes routes);

}  // namespace qel_core::tun
