#pragma once
// Batched UDP I/O with recvmmsg and sendmmsg, shared by every UDP user of the
// process (the peer endpoint pool, the QUIC port).
//
// `UdpRecvRing`: the receive buffers of one recvmmsg call, a ring of `batch`
// packet buffers with the head and tail room the caller asks for, each
// followed (when the largest datagram is longer than what is read in place)
// by a spare region of its own for the rare longer one. A filled buffer is
// handed on as it is and its slot refilled from the per-thread block cache
// without zero-filling (the kernel writes the window handed on), so the
// steady state allocates nothing. A reader that does not keep the datagram
// looks at it in place with `view`.
//
// `fill_send_header` / `send_some`: one sendmmsg over prepared headers,
// taking what the socket takes now (MSG_DONTWAIT); the caller waits for
// room and goes on from where it stopped, so nothing is dropped for a full
// socket buffer.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/socket_addr.h"
#include "base/transmission_buffer.h"

namespace platform {

class UdpRecvRing {
 public:
  // `size`: the largest datagram taken whole; `in_place_max`: bytes read
  // straight into the packet buffer (the rest of a longer datagram goes to
  // the spare region); `control_space`: ancillary bytes per message.
  UdpRecvRing(size_t batch, size_t size, size_t in_place_max, size_t head_room, size_t tail_room,
              size_t control_space);

  // One recvmmsg(MSG_DONTWAIT) over the whole ring: its result, with errno
  // set when it is negative.
  int receive(int fd);

  size_t batch() const { return msgs.size(); }
  const mmsghdr& header(size_t i) const { return msgs[i]; }
  base::SocketAddr source(size_t i) const;
  // Points entry `i` at its slot again, ready for the next call.
  void arm(size_t i);
  // The `n`-byte datagram of entry `i`, as a buffer of its own.
  base::TransmissionBuffer take(size_t i, size_t n);
  // A copy of `n` bytes at `offset` of entry `i`'s datagram (slot, then spare).
  base::TransmissionBuffer copy_out(size_t i, size_t offset, size_t n) const;
  // The `n`-byte datagram of entry `i` in place, when it fits the slot
  // (empty otherwise: use `take`). Valid until the next `receive`.
  std::span<const uint8_t> view(size_t i, size_t n) const;

 private:
  base::TransmissionBuffer fresh_slot() const;

  size_t head_room;
  size_t tail_room;
  size_t in_place;
  size_t spill;
  std::vector<base::TransmissionBuffer> slots;
  std::vector<uint8_t> spare;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> addrs;
  std::vector<uint8_t> control;
  size_t control_space;
  std::vector<mmsghdr> msgs;
};

// Prepares one message of one datagram to `to`.
void fill_send_header(mmsghdr& msg, iovec& iov, std::span<const uint8_t> bytes,
                      const base::SocketAddr& to);

struct SendOutcome {
  size_t sent = 0;  // messages the socket took, from the first
  int error = 0;    // 0; EAGAIN when the socket is full; else the errno of msgs[sent]
};
// sendmmsg(MSG_DONTWAIT) until everything is taken, the socket is full or a
// message fails; EINTR is retried.
SendOutcome send_some(int fd, std::span<mmsghdr> msgs);

}  // namespace platform
