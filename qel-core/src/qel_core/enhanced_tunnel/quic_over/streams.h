#pragma once
// The two seams between the enhanced tunnel's QUIC connections and what
// travels over them. The tunnel (client and server) knows nothing of TCP
// flows, IP flows or port mappings; those know nothing of connections,
// certificates or which node serves an address.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/socket_addr.h"
#include "quic/driver.h"

namespace qel_core::enhanced_tunnel::quic_over {

// Opens streams towards the node that serves a destination address (the
// QUIC client). The caller writes the stream handshake itself.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual boost::asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>>
  open_bi(base::Ipv4 destination) = 0;
  virtual boost::asio::awaitable<base::Result<quic::SendStream>> open_uni(
      base::Ipv4 destination) = 0;
};

// Serves the streams peers open (the QUIC server hands each accepted stream
// to one task running one of these). `remote` is the peer node's overlay
// address. Without a service the server resets every stream.
class StreamService {
 public:
  virtual ~StreamService() = default;
  virtual boost::asio::awaitable<void> serve_bi(quic::SendStream send, quic::RecvStream recv,
                                                base::SocketAddr remote) = 0;
  virtual boost::asio::awaitable<void> serve_uni(quic::RecvStream recv,
                                                 base::SocketAddr remote) = 0;
};

}  // namespace qel_core::enhanced_tunnel::quic_over
