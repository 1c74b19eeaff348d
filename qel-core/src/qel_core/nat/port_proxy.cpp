#include "qel_core/nat/port_proxy.h"

namespace qel_core::nat {

boost::asio::awaitable<base::Result<void>> PortProxyContext::serve_tcp(quic::RecvStream&,
                                                                       quic::SendStream&,
                                                                       std::string,
                                                                       uint16_t) const {
  co_return base::fail(base::ErrorKind::Other, "port mapping targets are not served yet");
}

boost::asio::awaitable<base::Result<void>> PortProxyContext::serve_udp(quic::RecvStream&,
                                                                       quic::SendStream&,
                                                                       std::string,
                                                                       uint16_t) const {
  co_return base::fail(base::ErrorKind::Other, "port mapping targets are not served yet");
}

}  // namespace qel_core::nat
