/*
 * Receives batches of UDP datagrams with one recvmmsg call into a ring of per-entry buffers, and
 * sends batches with sendmmsg. Each ring entry reads its first `in_place` bytes straight into a
 * packet buffer and any remainder into its own part of a shared spare array. After a receive, the
 * caller picks one of `take`, `copy_out` or `view` for each entry and the entry is re-armed before
 * the next `receive`. Sending fills one mmsghdr per datagram with `fill_send_header`, then calls
 * `send_some` until everything is taken or an error stops it.
 */
#include "platform/udp_batch.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

// Example: size 1500 and in_place_max 1400 give in_place 1400 and spill 100, so spare holds 100
// bytes per entry and each entry gets two iovecs. Members are initialized in declaration order,
// which puts in_place before spill and spill before spare, so each value is ready when the next
// one uses it.
UdpRecvRing::UdpRecvRing(size_t batch, size_t size, size_t in_place_max, size_t head_room_,
                         size_t tail_room_, size_t control_space_)
    : head_room(head_room_),
      tail_room(tail_room_),
      in_place(std::min(size, in_place_max)),
      spill(size - in_place),
      spare(spill * batch),
      iov(2 * batch),
      addrs(batch),
      control(control_space_ * batch),
      control_space(control_space_),
      msgs(batch) {
  // Each entry's buffer is pushed before arm(i) runs, because arm points the iovec at that buffer.
  slots.reserve(batch);
  for (size_t i = 0; i < batch; ++i) {
    slots.push_back(fresh_slot());
    arm(i);
  }
}

base::TransmissionBuffer UdpRecvRing::fresh_slot() const {
  // The data window is exactly the in_place bytes the kernel may write, with the requested head
  // and tail room around it.
  return base::TransmissionBuffer::for_overwrite(head_room + in_place + tail_room, head_room,
                                                 head_room + in_place);
}

int UdpRecvRing::receive(int fd) {
  // A null timeout and MSG_DONTWAIT make this return at once with whatever is queued. It returns
  // -1 with EAGAIN when nothing is queued.
  return ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
}

base::SocketAddr UdpRecvRing::source(size_t i) const {
  base::SocketAddr out;
  const auto& ss = addrs[i];
  // Any other family, for example an entry that received nothing, yields a default SocketAddr.
  if (ss.ss_family == AF_INET) {
    std::memcpy(out.data(), &ss, sizeof(sockaddr_in));
  } else if (ss.ss_family == AF_INET6) {
    out.resize(sizeof(sockaddr_in6));
    std::memcpy(out.data(), &ss, sizeof(sockaddr_in6));
  }
  return out;
}

void UdpRecvRing::arm(size_t i) {
  iov[2 * i] = {slots[i].as_mut_slice().data(), in_place};
  iov[2 * i + 1] = {spare.data() + i * spill, spill};
  // The zeroing clears msg_len and the flags and lengths the previous receive wrote. msg_namelen
  // and msg_controllen are then set again, because recvmmsg shrinks them to what it actually
  // filled.
  std::memset(&msgs[i], 0, sizeof(mmsghdr));
  msgs[i].msg_hdr.msg_iov = &iov[2 * i];
  // With spill 0 the empty second iovec is left out.
  msgs[i].msg_hdr.msg_iovlen = spill > 0 ? 2 : 1;
  msgs[i].msg_hdr.msg_name = &addrs[i];
  msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  if (control_space > 0) {
    msgs[i].msg_hdr.msg_control = control.data() + i * control_space;
    msgs[i].msg_hdr.msg_controllen = control_space;
  }
}

base::TransmissionBuffer UdpRecvRing::take(size_t i, size_t n) {
  // A datagram that fits hands the slot buffer itself to the caller and puts a fresh one in its
  // place. It must be re-armed, because the old iovec still points into the buffer given away.
  // set_len cannot fail here because n <= in_place.
  if (n <= in_place) {
    base::TransmissionBuffer out = std::exchange(slots[i], fresh_slot());
    (void)out.set_len(n);
    arm(i);
    return out;
  }
  // Longer datagram, e.g. in_place 1400 and n 1450: 1400 bytes come from the slot and 50 from the
  // spare. The slot keeps its buffer and is only re-armed.
  base::TransmissionBuffer out(head_room + n + tail_room, head_room, head_room + n);
  auto dst = out.as_mut_slice();
  std::memcpy(dst.data(), slots[i].as_slice().data(), in_place);
  std::memcpy(dst.data() + in_place, spare.data() + i * spill, n - in_place);
  arm(i);
  return out;
}

base::TransmissionBuffer UdpRecvRing::copy_out(size_t i, size_t offset, size_t n) const {
  auto out =
      base::TransmissionBuffer::for_overwrite(head_room + n + tail_room, head_room, head_room + n);
  auto dst = out.as_mut_slice();
  size_t done = 0;
  // Requires offset + n to lie within the received datagram. Example with in_place 1400, offset
  // 1390, n 20: 10 bytes come from the slot, then `from` = 1390 + 10 - 1400 = 0, so the other 10
  // come from the start of the entry's spare.
  if (offset < in_place) {
    done = std::min(n, in_place - offset);
    std::memcpy(dst.data(), slots[i].as_slice().data() + offset, done);
  }
  if (done < n) {
    const size_t from = offset + done - in_place;
    std::memcpy(dst.data() + done, spare.data() + i * spill + from, n - done);
  }
  return out;
}

std::span<const uint8_t> UdpRecvRing::view(size_t i, size_t n) const {
  // Part of a longer datagram sits in the spare, so it cannot be viewed as one contiguous span.
  if (n > in_place) return {};
  return slots[i].as_slice().first(n);
}

void fill_send_header(mmsghdr& msg, iovec& iov, std::span<const uint8_t> bytes,
                      const base::SocketAddr& to) {
  // The const_casts only satisfy msghdr's non-const fields. msg keeps pointers to iov, bytes and
  // `to`, so all three must stay alive until the send completes.
  iov.iov_base = const_cast<uint8_t*>(bytes.data());
  iov.iov_len = bytes.size();
  std::memset(&msg, 0, sizeof(mmsghdr));
  msg.msg_hdr.msg_iov = &iov;
  msg.msg_hdr.msg_iovlen = 1;
  msg.msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
}

SendOutcome send_some(int fd, std::span<mmsghdr> msgs) {
  SendOutcome out;
  // sendmmsg may take fewer messages than offered, so the loop resumes from `out.sent` until all
  // are taken.
  while (out.sent < msgs.size()) {
    const int r = ::sendmmsg(fd, msgs.data() + out.sent,
                             static_cast<unsigned>(msgs.size() - out.sent), MSG_DONTWAIT);
    if (r > 0) {
      out.sent += static_cast<size_t>(r);
      continue;
    }
    // A result of 0 is treated as a full socket. EWOULDBLOCK is reported as EAGAIN, so callers
    // only have to check one value.
    const int e = r == 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    out.error = e == EWOULDBLOCK ? EAGAIN : e;
    return out;
  }
  return out;
}

}  // namespace platform
