#include "qel_core/tunnel_core/inbound/decode.h"

#include <optional>

#include "qel_core/compression/lz4_compression.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_decoder.h"

namespace qel_core::tunnel_core::inbound {

bool apply_ttl_rule(protocol::NetPacket& packet) {
  packet.decr_ttl();
  return packet.ttl() < packet.initial_ttl();
}

namespace {

base::Result<void> open_and_expand(const DecodeContext& ctx, protocol::NetPacket& packet) {
  // The enhanced tunnel's datagrams carry their own protection and are
  // handed on as they came.
  if (packet.raw_msg_type() == uint8_t(protocol::MsgType::Quic)) return {};
  auto opened = crypto::PacketCipher::decrypt(ctx.cipher, packet);
  if (!opened) return opened;
  return compression::Lz4Compression::decompress_in_place(packet);
}

}  // namespace

base::Result<Decoded> decode(const DecodeContext& ctx, Origin origin, protocol::NetPacket packet) {
  Decoded out;
  if (origin == Origin::Server) {
    // The server's own packets are never sealed, but may be compressed.
    auto expanded = compression::Lz4Compression::decompress_in_place(packet);
    if (!expanded) return std::unexpected(expanded.error());
    out.push_back(std::move(packet));
    return out;
  }
  if (origin == Origin::Relayed && !apply_ttl_rule(packet)) return out;
  if (!packet.is_fec()) {
    auto r = open_and_expand(ctx, packet);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(packet));
    return out;
  }
  if (!ctx.fec) return out;
  auto inner = ctx.fec->handle_packet(ctx.cipher, std::move(packet));
  if (!inner) return std::unexpected(inner.error());
  // A rebuilt packet that fails costs only itself.
  std::optional<base::Error> failed;
  for (auto& p : *inner) {
    if (auto r = open_and_expand(ctx, p); !r) {
      failed = r.error();
      continue;
    }
    out.push_back(std::move(p));
  }
  if (out.empty() && failed) return std::unexpected(*failed);
  return out;
}

}  // namespace qel_core::tunnel_core::inbound
