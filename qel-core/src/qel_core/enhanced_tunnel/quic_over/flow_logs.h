#pragma once
// The log targets of the flows: the serving end logs as the QUIC server,
// the opening end as the QUIC client, the stack output as the boot.

#include "base/log.h"

namespace qel_core::enhanced_tunnel::quic_over {

const base::log::Logger& server_log();
const base::log::Logger& client_log();
const base::log::Logger& boot_log();

}  // namespace qel_core::enhanced_tunnel::quic_over
