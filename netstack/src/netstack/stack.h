#pragma once
// A user-space IPv4 stack that terminates traffic for any destination address.
// Each `Stack` is independent (no global state): it runs its own tasks on a
// strand of the given executor, measures time on its own clock and lives as
// long as its `Stack` object; dropping that object (or `close`) ends the tasks
// and makes every handle and endpoint fail with "ip stack close" (UDP receive:
// unexpected end of file).
//
// Data enters whole IPv4 packets through `StackInput::send` (or transport
// payloads through `deliver_transport`) and leaves as IPv4 packets of at most
// the MTU through `StackOutput::recv`. Packets travel in
// `base::TransmissionBuffer`s: a packet handed over in one is delivered to
// its endpoint in that same buffer, and output packets can be taken in theirs.
//
// Every operation that waits honours Asio cancellation: a cancelled one
// reports operation_aborted (`is_os(ECANCELED)`, never "ip stack close") and
// has queued nothing, or, for a datagram whose first fragment was already
// queued, completes with all of its fragments queued.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "netstack/clock.h"
#include "netstack/icmp_endpoint.h"
#include "netstack/raw_endpoint.h"
#include "netstack/stack_config.h"
#include "netstack/stack_stats.h"
#include "netstack/tcp.h"
#include "netstack/udp_endpoint.h"

namespace netstack {

namespace detail {
class StackCore;
}

// The input side; cheap to copy, usable from any thread.
class StackInput {
 public:
  // Takes one whole IPv4 packet, any destination. Waits while the main queue
  // is full. Packets that fail validation are dropped (and counted) with
  // success; the only error is the closed stack.
  boost::asio::awaitable<base::Result<void>> send(std::span<const uint8_t> packet) const;
  // The same for a packet that is the data of `packet` (bytes past the IPv4
  // total length are dropped); the buffer travels on without a copy.
  boost::asio::awaitable<base::Result<void>> send(base::TransmissionBuffer packet) const;
  // `send` without the wait: its result when the main queue takes the packet
  // (or drops it as invalid) at once; nothing, and `packet` left as it was,
  // when the queue is full.
  std::optional<base::Result<void>> try_send(base::TransmissionBuffer& packet) const;

  // Delivers a transport payload (no IPv4 header) of protocol `proto` as if it
  // had arrived from `src` to `dst`. The transport checksum is not verified.
  // UDP payloads under 8 bytes and TCP payloads under 20 fail with an
  // invalid-data error. Waits for room in the endpoint's queue; without an
  // endpoint, or when it closes meanwhile, the payload is dropped.
  boost::asio::awaitable<base::Result<void>> deliver_transport(
      uint8_t proto, base::Ipv4 src, base::Ipv4 dst, std::span<const uint8_t> payload) const;

 private:
  friend class Stack;
  explicit StackInput(std::shared_ptr<detail::StackCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StackCore> core_;
};

// The output side; cheap to copy, usable from any thread.
class StackOutput {
 public:
  // Waits for the next packet the stack sends and copies it into `buf` at
  // `offset` (room left in front, e.g. for a header); returns its length.
  // Fails with "ip stack close" once the stack is closed, and with
  // "buf too short" (the packet is dropped, and counted in
  // `tx_buf_too_short`) when it does not fit.
  boost::asio::awaitable<base::Result<size_t>> recv(std::span<uint8_t> buf,
                                                    size_t offset = 0) const;
  // The next packet in the buffer it was built in: its data is the packet,
  // with `base::kOutboundHeadRoom` bytes of room in front. Fails with
  // "ip stack close" once the stack is closed.
  boost::asio::awaitable<base::Result<base::TransmissionBuffer>> recv() const;

 private:
  friend class Stack;
  explicit StackOutput(std::shared_ptr<detail::StackCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StackCore> core_;
};

class Stack {
 public:
  // Builds a stack from `config` (refused when invalid) and starts its tasks.
  static base::Result<std::shared_ptr<Stack>> create(boost::asio::any_io_executor ex,
                                                     const StackConfig& config,
                                                     std::shared_ptr<Clock> clock = steady_clock());
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void close();
  bool closed() const;

  StackInput input() const { return StackInput(core_); }
  StackOutput output() const { return StackOutput(core_); }

  // The endpoints: at most one of each kind at a time; each receives what
  // arrives for any address. The raw endpoint gets what no endpoint of its own
  // protocol serves (TCP excepted: the stack terminates TCP itself).
  base::Result<UdpEndpoint> open_udp();
  base::Result<IcmpEndpoint> open_icmp();
  base::Result<RawEndpoint> open_raw();

  // The TCP listener (one at a time): every connection the stack terminates,
  // whatever its destination address and port.
  base::Result<TcpListener> listen_tcp();
  // Opens a connection from `local` (any address but 0.0.0.0, multicast and
  // broadcast; not an address of the stack) to `remote`; completes when it
  // is established. "cannot assign requested address" (EADDRNOTAVAIL) for a
  // refused address, a port 0, or a 4-tuple in use; ECONNREFUSED on RST;
  // ETIMEDOUT when the SYN retransmissions run out.
  boost::asio::awaitable<base::Result<TcpStream>> connect_tcp(base::SocketAddr local,
                                                              base::SocketAddr remote);
  // Whether a TCP packet from `src`:`sport` to `dst`:`dport` belongs to a
  // connection of this stack. Safe and cheap from any thread.
  bool has_tcp(base::Ipv4 src, uint16_t sport, base::Ipv4 dst, uint16_t dport) const;
  // Connections in the table (any state short of closed) and those of them
  // still in their handshake.
  size_t tcp_connection_count() const;
  size_t tcp_half_open() const;

  const StackConfig& config() const;
  StatsSnapshot stats() const;
  // Incomplete datagrams held for reassembly, and the bytes they hold.
  size_t reassembly_pending() const;
  size_t reassembly_memory() const;

 private:
  explicit Stack(std::shared_ptr<detail::StackCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StackCore> core_;
};

}  // namespace netstack
