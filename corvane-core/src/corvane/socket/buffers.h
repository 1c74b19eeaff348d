#pragma once
// Kernel buffer sizes and the drop count of the tunnel's UDP sockets. At a
// few hundred thousand datagrams a second, the default receive buffer
// (about 200 KiB) fills in under a millisecond whenever the receiving thread
// is descheduled, and every datagram lost there costs the inner TCP flow a
// retransmission; a few MiB ride out such gaps.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::socket {

// What the kernel granted, as `getsockopt` reports it (the kernel doubles a
// request for its own bookkeeping, so a granted 8 MiB request reads 16 MiB).
struct BufferSizes {
  std::size_t receive = 0;
  std::size_t send = 0;
};

// Asks for `bytes` of receive and send buffer. The forced options go past
// the system's caps (net.core.rmem_max, wmem_max) when the process may
// (CAP_NET_ADMIN); otherwise the capped plain options give what they can.
BufferSizes enlarge_buffers(int fd, std::size_t bytes);

// Has every received datagram carry the socket's running drop count
// (SO_RXQ_OVFL) in a control message; false when the kernel refuses.
bool enable_drop_count(int fd);

// Lets the kernel hand over several datagrams of one sender, coalesced by
// GRO, in one receive (UDP_GRO); their length comes in a control message.
// False when the kernel refuses.
bool enable_gro(int fd);

// Room for the control messages a receive call asks for (the drop count and
// the GRO segment size).
inline constexpr std::size_t kRecvControlSpace = 64;

// Control messages of one received datagram the receive loop reads.
struct RecvControl {
  std::optional<uint32_t> drops;     // the socket's running drop count
  std::optional<uint16_t> gso_size;  // GRO: the length of each coalesced datagram
};

// Reads the control messages of one `recvmsg`/`recvmmsg` header (msghdr).
RecvControl read_recv_control(const void* msghdr);

}  // namespace corvane::socket
