#pragma once
// A UDP port mapping: the mapping's socket receives the datagrams of local
// clients; each client address gets one relay task with one bidirectional
// stream (a `UdpPort` handshake, then one length-prefixed frame per
// datagram both ways) to the node that serves `virtual_target_ip`. Answers
// leave from the mapping's own socket, so the client sees them come from
// the mapped address. A relay without traffic either way for
// MappingTimings::udp_idle ends; the client's next datagram opens a new
// stream.
//
// The receive task never waits for a relay: each client has a queue of 128
// datagrams, and a datagram that finds it full is dropped. Errors that
// concern one datagram (ICMP reports, a full buffer) never end a task.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/channel.h"
#include "base/ipv4.h"
#include "base/socket_addr.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/nat/udp_nat.h"
#include "qel_core/port_mapping/mapping_context.h"

namespace qel_core::port_mapping {

inline constexpr size_t kClientQueue = 128;

using Datagram = std::vector<uint8_t>;

// The relays of one mapping by client address; every call is short.
class UdpMappingTable {
 public:
  struct Entry {
    base::async::Sender<Datagram> tx;
    uint64_t relay = 0;  // which relay the queue feeds
  };
  std::optional<Entry> find(const base::SocketAddr& client) const;
  void insert(const base::SocketAddr& client, Entry entry);
  void remove(const base::SocketAddr& client);
  // Removes the entry only while it still feeds `relay` (a newer relay of
  // the same client stays).
  void remove_if_own(const base::SocketAddr& client, uint64_t relay);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<base::SocketAddr, Entry> entries_;
};

// Receives on the mapping's socket until it is closed or the task aborted.
boost::asio::awaitable<void> udp_port_mapping_task(std::shared_ptr<nat::UdpFlow> socket,
                                                   context::PortMapping mapping,
                                                   std::shared_ptr<const MappingContext> ctx);

struct UdpRelay {
  base::SocketAddr client;
  std::string destination;
  base::Ipv4 virtual_target_ip;
  uint16_t dst_port = 0;
  uint64_t id = 0;
};

// One client's relay; an error is logged ("udp_mapping_handle ...,src:...").
boost::asio::awaitable<void> udp_mapping_handle(
    UdpRelay relay, std::shared_ptr<nat::UdpFlow> socket, base::async::Receiver<Datagram> rx,
    base::async::Sender<Datagram> own_tx, std::shared_ptr<UdpMappingTable> table,
    std::shared_ptr<const MappingContext> ctx, MappingClients::Slot slot);

}  // namespace qel_core::port_mapping
