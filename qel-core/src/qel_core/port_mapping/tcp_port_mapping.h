#pragma once
// A TCP port mapping: every connection accepted on the mapping's local
// address is carried as one bidirectional stream (a `TcpPort` handshake,
// then the connection's bytes both ways) to the node that serves the
// mapping's `virtual_target_ip`, which connects the configured destination.
// One accept task per mapping, one task per connection, both in the
// instance's group; errors of one connection end that connection only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/ipv4.h"
#include "base/socket_addr.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/port_mapping/mapping_context.h"

namespace qel_core::port_mapping {

// The listener the boot bound, used by one accept task: the instance closes
// it directly until the task runs, and on the task's executor afterwards, so
// a close never races an accept.
class MappingListener {
 public:
  explicit MappingListener(boost::asio::ip::tcp::acceptor acceptor)
      : acceptor_(std::move(acceptor)) {}

  // False once the listener was closed.
  bool attach(boost::asio::any_io_executor home);
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  bool closed() const;
  boost::asio::awaitable<void> close();

 private:
  mutable std::mutex mu_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::any_io_executor> home_;
  bool closed_ = false;
};

// Accepts until the listener is closed or the task is aborted; an accept
// error pauses for MappingTimings::error_pause.
boost::asio::awaitable<void> tcp_port_mapping_task(std::shared_ptr<MappingListener> listener,
                                                   context::PortMapping mapping,
                                                   std::shared_ptr<const MappingContext> ctx);

// One accepted connection: stream, handshake, splice; an error is logged
// ("TCP TCP Stream Error: ...") and closes both.
boost::asio::awaitable<void> tcp_port_mapping_conn(boost::asio::ip::tcp::socket stream,
                                                   std::string destination, base::SocketAddr client,
                                                   std::shared_ptr<const MappingContext> ctx,
                                                   base::Ipv4 virtual_target_ip, uint16_t dst_port,
                                                   MappingClients::Slot slot);

}  // namespace qel_core::port_mapping
