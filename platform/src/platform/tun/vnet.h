#pragma once
// The virtio-net header a TUN device opened with IFF_VNET_HDR puts in front
// of every packet, and the two transformations the offloads need, as pure
// functions over bytes:
//
// - split: the kernel hands out one TCPv4 "super-packet" of up to 64 KiB
//   (TSO); it becomes the ordinary MSS-sized IPv4 packets the kernel would
//   have put on a wire (lengths, ids, sequence numbers, flags, checksums);
// - coalesce: consecutive in-order TCPv4 segments of one flow become one
//   super-packet behind a GSO header, so one write replaces many and the
//   kernel's TCP handles fewer, larger segments.
//
// The header's fields are in host byte order: the TUN driver uses the legacy
// (native-endian) virtio layout unless told otherwise, and nothing here tells
// it otherwise.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/transmission_buffer.h"

namespace platform::tun::vnet {

// sizeof(struct virtio_net_hdr): what TUNSETVNETHDRSZ is set to.
inline constexpr size_t kHeaderLen = 10;
// The largest IPv4 packet, and so the largest super-packet in either direction.
inline constexpr size_t kMaxSuperPacket = 65535;

inline constexpr uint8_t kFlagNeedsCsum = 1;  // checksum left for us to complete
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoUdp = 3;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;  // or'ed into the type: CWR on the first segment

struct Header {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;      // bytes of IP + transport header
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the checksummed range starts
  uint16_t csum_offset = 0;  // where, from csum_start, the checksum goes
  bool operator==(const Header&) const = default;
};

// `bytes` holds at least kHeaderLen bytes.
Header read_header(std::span<const uint8_t> bytes);
void write_header(const Header& header, std::span<uint8_t> out);

// Ones-complement arithmetic of the Internet checksum. `sum` returns an
// unfolded 32-bit partial sum of big-endian 16-bit words (a trailing odd byte
// counts as its high half); `fold` folds it to 16 bits, not inverted.
uint32_t checksum_sum(std::span<const uint8_t> bytes, uint32_t initial = 0);
uint16_t checksum_fold(uint32_t sum);
// The IPv4 pseudo-header (addresses at `ip` + 12, protocol, transport length).
uint32_t pseudo_header_sum(std::span<const uint8_t> ip, uint8_t protocol, uint16_t length);

// Completes the checksum of a packet read with kFlagNeedsCsum: the field at
// csum_start + csum_offset holds the pseudo-header sum, the rest is ours.
// A UDP checksum that comes out as 0 is sent as 0xFFFF.
base::Result<void> complete_checksum(const Header& header, std::span<uint8_t> packet);

// One TCPv4 super-packet read behind a kGsoTcpV4 header, and the segments it
// splits into. The plan keeps a view of `packet`: the bytes must stay put
// (and unchanged) while segments are written from it.
class TcpSplit {
 public:
  // Fails (InvalidData) for anything but a whole, unfragmented IPv4/TCP
  // packet with a non-zero segment size.
  static base::Result<TcpSplit> plan(const Header& header, std::span<const uint8_t> packet);

  size_t count() const { return count_; }
  // IP + TCP header bytes, copied in front of every segment's payload.
  size_t header_len() const { return header_len_; }
  // Bytes of segment `i` (headers included).
  size_t segment_len(size_t i) const;
  // Writes segment `i` (0 <= i < count()) to the front of `out`, which holds
  // at least segment_len(i) bytes; returns segment_len(i). Segment i carries
  // IP id + i and sequence number + i * gso_size; FIN and PSH stay on the
  // last segment only, CWR on the first only; both checksums are computed
  // in full.
  size_t write_segment(size_t i, std::span<uint8_t> out) const;

 private:
  TcpSplit() = default;
  std::span<const uint8_t> packet_;
  size_t ip_len_ = 0;
  size_t header_len_ = 0;
  size_t payload_len_ = 0;
  size_t gso_size_ = 0;
  size_t count_ = 0;
};

// How many packets from the front of `packets` go out as one super-packet
// (1: the first goes alone). They coalesce when all are TCPv4 segments of one
// flow with the same IP header apart from length, id and checksum, the same
// TCP header apart from sequence number, checksum and PSH, contiguous
// sequence numbers, payloads of equal non-zero size (the last may be
// shorter), ACK set and none of SYN/FIN/RST/URG/CWR, PSH on the last only,
// and all of it within `limit` bytes of IP packet.
size_t coalescable(std::span<const base::TransmissionBuffer> packets,
                   size_t limit = kMaxSuperPacket);

// Writes a GSO header and the super-packet of `run` (a run `coalescable`
// accepted, two packets or more) to the front of `out`; returns the bytes
// written, kHeaderLen + the IP length. `out` holds at least kHeaderLen plus
// the super-packet's length (at most kHeaderLen + the `limit` of the run). The TCP checksum field
// holds the pseudo-header sum (not inverted) as the kernel's checksum offload expects.
size_t coalesce(std::span<const base::TransmissionBuffer> run, std::span<uint8_t> out);

}  // namespace platform::tun::vnet
