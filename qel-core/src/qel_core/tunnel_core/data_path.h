#pragma once
// The forwarding data path of one instance as the server and peer sides see
// it: the send context every sealed send takes, and where received data
// packets go (the decode state and the delivery the device side installs,
// enhanced_tunnel/data_path).

#include <memory>

#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/inbound/delivery.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::fec {
class FecDecoder;
}

namespace qel_core::tunnel_core {

struct DataPath {
  std::shared_ptr<outbound::OutboundSender> sender;
  outbound::OutboundContext send;
  // The receiving paths of servers and peers decode with `decode` and hand
  // what is for this node to `delivery` (filled at the inbound step).
  inbound::DecodeContext decode;
  std::shared_ptr<inbound::Delivery> delivery;
  std::shared_ptr<fec::FecDecoder> fec_decoder;
};

}  // namespace qel_core::tunnel_core
