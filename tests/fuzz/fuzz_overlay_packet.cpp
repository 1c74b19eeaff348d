// The overlay packet as the inbound decode stage takes it: header, TTL rule,
// FEC decode, open, LZ4 expand. The selector picks the origin and whether
// the network has a password ("secret", as the sealing golden vectors).

#include "fuzz/fuzz_target.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/inbound/decode.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::PacketCipher cipher = crypto::PacketCipher::from_password("secret");
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  base::TransmissionBuffer buf(in.size());
  std::copy(in.begin(), in.end(), buf.as_mut_slice().begin());
  auto packet = protocol::NetPacket::create(std::move(buf));
  if (!packet) return 0;
  fec::FecDecoder fec;
  tunnel_core::inbound::DecodeContext ctx{(sel & 4) ? &cipher : nullptr, &fec};
  const auto origin = static_cast<tunnel_core::inbound::Origin>(sel % 3);
  auto out = tunnel_core::inbound::decode(ctx, origin, std::move(*packet));
  if (out)
    for (const auto& p : *out) (void)p.payload().size();
  return 0;
}
