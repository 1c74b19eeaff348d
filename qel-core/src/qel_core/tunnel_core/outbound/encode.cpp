/*
 * Encodes outgoing overlay packets. encode_without_fec compresses when enabled and then seals
 * through seal_packet. encode_packet builds on it: it pushes the sealed packet into the FEC
 * encoder from the settings and tags the FEC packet that comes back.
 */
#include "qel_core/tunnel_core/outbound/encode.h"

#include "qel_core/compression/lz4_compression.h"
#include "qel_core/fec/fec_encoder.h"

namespace qel_core::tunnel_core::outbound {

base::Result<void> seal_packet(const OutboundSender& sender, protocol::NetPacket& packet) {
  // The cipher's own counter is used when there is a cipher; otherwise the sender's standalone
  // counter is used, and it must then be non-null.
  crypto::SequenceCounter& counter = sender.cipher ? sender.cipher->counter() : *sender.counter;
  return crypto::PacketCipher::encrypt(counter, sender.cipher.get(), packet);
}

base::Result<protocol::NetPacket> encode_without_fec(const OutboundSender& sender,
                                                     const core::RuntimeSettings& settings,
                                                     protocol::NetPacket packet) {
  if (settings.compress) {
    packet = compression::Lz4Compression::compress(settings.compress_min_len, true,
                                                   std::move(packet), sender.tag_reserve());
  }
  // Sealing comes after compression, so what gets sealed is the compressed form.
  auto sealed = seal_packet(sender, packet);
  if (!sealed) return std::unexpected(sealed.error());
  return packet;
}

base::Result<protocol::NetPacket> encode_packet(const OutboundSender& sender,
                                                const core::RuntimeSettings& settings,
                                                protocol::NetPacket packet) {
  auto sealed = encode_without_fec(sender, settings, std::move(packet));
  // On a failure, or with no FEC encoder in the settings, the sealed packet itself is the result.
  if (!sealed || !settings.fec) return sealed;
  auto wrapped = settings.fec->push_packet(*sealed);
  if (!wrapped) return wrapped;
  // Only the FEC packet is tagged, and it is what gets returned in place of the sealed inner
  // packet.
  auto tagged = crypto::PacketCipher::seal_fec(sender.cipher.get(), *wrapped);
  if (!tagged) return std::unexpected(tagged.error());
  return wrapped;
}

}  // namespace qel_core::tunnel_core::outbound
