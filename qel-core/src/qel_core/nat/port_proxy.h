#pragma once
// The serving end of a port mapping: a peer's stream whose handshake names a
// host and port (TcpPort, UdpPort) is connected to that target from this
// node, when the node's `allow_mapping` setting lets it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/nat/internal_nat.h"

namespace quic {
class RecvStream;
class SendStream;
}  // namespace quic

namespace qel_core::core {
class RuntimeSettingsHandle;
}

namespace qel_core::nat {

struct PortProxyContext {
  std::optional<uint32_t> outbound_if_index;
  std::shared_ptr<const core::RuntimeSettingsHandle> settings;  // read afresh per stream
  NetInfoSource net_info;
  bool no_device = false;

  // The stream's result: success also for a refused mapping (the stream is
  // closed), an error for a failed target or relay.
  boost::asio::awaitable<base::Result<void>> serve_tcp(quic::RecvStream& recv,
                                                       quic::SendStream& send, std::string dst_host,
                                                       uint16_t dst_port) const;
  boost::asio::awaitable<base::Result<void>> serve_udp(quic::RecvStream& recv,
                                                       quic::SendStream& send, std::string dst_host,
                                                       uint16_t dst_port) const;
};

}  // namespace qel_core::nat
