#pragma once
// The ethernet step of inbound delivery, for a packet whose payload is a
// frame: learn where the sender's MAC lives, and on a node without a TAP
// device answer ARP for the own address and let only IPv4 frames through.

#include <cstdint>
#include <span>

#include "base/ipv4.h"
#include "qel_core/ethernet/mac_table.h"

namespace qel_core::ethernet {

enum class InboundFrame {
  Drop,       // unparsable, or not IPv4 on a node without TAP device
  AnswerArp,  // an ARP request for the own address: reply to the sender
  Deliver,    // on to the dispatch, flag kept
};

InboundFrame inbound_ethernet_step(std::span<const uint8_t> frame, base::Ipv4 source, bool tap_mode,
                                   base::Ipv4 own_ip, MacTable& macs);

}  // namespace qel_core::ethernet
