#pragma once
// A `DatagramPort` over a UDP socket: batches in with recvmmsg, out with
// sendmmsg (platform/udp_batch.h). A datagram read is handed on in place.

#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "platform/udp_batch.h"
#include "quic/datagram_port.h"

namespace quic {

class UdpPort final : public DatagramPort {
 public:
  // Takes a bound socket (connected or not).
  explicit UdpPort(boost::asio::ip::udp::socket socket);
  ~UdpPort() override;

  base::SocketAddr local_address() const override;
  base::Result<size_t> receive_batch(DatagramSink& sink) override;
  base::Result<size_t> send_batch(std::span<const OutgoingDatagram> datagrams) override;
  boost::asio::awaitable<base::Result<void>> wait_readable() override;
  boost::asio::awaitable<base::Result<void>> wait_writable() override;
  void close() override;

 private:
  boost::asio::ip::udp::socket socket_;
  platform::UdpRecvRing ring_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  bool closed_ = false;
};

}  // namespace quic
