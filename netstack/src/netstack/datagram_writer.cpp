/*
 * Cuts one datagram's payload, head followed by body, into IPv4 packets. The constructor fixes how
 * many payload bytes each packet takes, and each call to next() builds one packet from the current
 * position. It also stamps that packet's total length and fragment fields.
 */
#include "netstack/datagram_writer.h"

#include <algorithm>
#include <cstring>

namespace netstack {

DatagramWriter::DatagramWriter(const HeaderFields& fields, std::span<const uint8_t> head,
                               std::span<const uint8_t> body, size_t mtu)
    : fields_(fields), head_(head), body_(body) {
  payload_len_ = head.size() + body.size();
  size_t room = mtu - kIpv4HeaderLen;
  // Every fragment but the last must carry a multiple of 8 bytes, so room is rounded down: a room
  // of 986 bytes gives chunks of 984.
  chunk_ = payload_len_ <= room ? payload_len_ : room / 8 * 8;
}

void DatagramWriter::copy_payload(uint8_t* out, size_t pos, size_t n) const {
  if (pos < head_.size()) {
    size_t k = std::min(n, head_.size() - pos);
    std::memcpy(out, head_.data() + pos, k);
    out += k;
    pos += k;
    n -= k;
  }
  // Past the head, positions continue into body, offset by the head's length.
  if (n) std::memcpy(out, body_.data() + (pos - head_.size()), n);
}

std::optional<base::TransmissionBuffer> DatagramWriter::next() {
  if (done_) return std::nullopt;
  size_t n = std::min(chunk_, payload_len_ - pos_);
  HeaderFields f = fields_;
  f.total_len = kIpv4HeaderLen + n;
  f.fragment_offset = pos_;
  f.more_fragments = pos_ + n < payload_len_;
  constexpr size_t room = base::kOutboundHeadRoom;
  auto pkt = base::TransmissionBuffer::for_overwrite(room + f.total_len, room, room + f.total_len);
  uint8_t* store = pkt.storage().data();
  std::memset(store, 0, room);
  write_ipv4_header(store + room, f);
  copy_payload(store + room + kIpv4HeaderLen, pos_, n);
  pos_ += n;
  done_ = pos_ >= payload_len_;
  return pkt;
}

}  // namespace netstack
