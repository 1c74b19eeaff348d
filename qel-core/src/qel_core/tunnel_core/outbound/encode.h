#pragma once
// Encoding of an outgoing overlay packet, in the one fixed order: compress,
// seal, then (when forward error correction is on) wrap into an FEC packet
// and authenticate that. Opening and expansion happen only in the inbound
// decode stage.

#include "base/error.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::tunnel_core::outbound {

// Stamps the sequence and, with a password, seals in place.
base::Result<void> seal_packet(const OutboundSender& sender, protocol::NetPacket& packet);

// Compresses (when the settings say so), seals and, with an FEC encoder in
// the settings, returns the authenticated FEC packet that carries it.
base::Result<protocol::NetPacket> encode_packet(const OutboundSender& sender,
                                                const core::RuntimeSettings& settings,
                                                protocol::NetPacket packet);

// Compresses and seals, never FEC (broadcasts, ethernet floods).
base::Result<protocol::NetPacket> encode_without_fec(const OutboundSender& sender,
                                                     const core::RuntimeSettings& settings,
                                                     protocol::NetPacket packet);

}  // namespace qel_core::tunnel_core::outbound
