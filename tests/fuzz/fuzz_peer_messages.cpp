// Peer messages as a node reads them from other nodes: the punch start
// payload (PunchInfo), the direct-connect handshake, the punch proof.

#include "fuzz/fuzz_target.h"
#include "qel_core/protocol/peer_messages.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  switch (sel % 3) {
    case 0:
      if (auto info = protocol::PunchInfo::decode(in)) {
        // What the punch path makes of it: the capped description.
        (void)tunnel_core::p2p::transport::capped_nat_info(info->nat_info);
      }
      break;
    case 1:
      (void)protocol::PeerHandshake::validate(in, base::Ipv4(10, 0, 0, 2),
                                              base::Ipv4Net(base::Ipv4(10, 0, 0, 1), 24), "code");
      break;
    case 2:
      (void)tunnel_core::p2p::transport::check_punch_payload(in, "code", (sel & 8) != 0);
      break;
  }
  return 0;
}
