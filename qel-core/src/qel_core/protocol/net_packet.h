#pragma once
// One overlay packet held in a base::TransmissionBuffer: the 16-byte header
//
//   0 type | 0x80   1 TTL (initial << 4 | remaining)   2 flags   3 reserved
//   4-7 sequence    8-11 source    12-15 destination   (big-endian)
//
// followed by the payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/protocol/msg_type.h"

namespace qel_core::protocol {

inline constexpr size_t kHeaderLen = 16;

// Flag bits of header byte 2.
inline constexpr uint8_t kFlagCompressed = 0x80;
inline constexpr uint8_t kFlagServer = 0x40;
inline constexpr uint8_t kFlagFec = 0x20;
inline constexpr uint8_t kFlagEthernet = 0x10;

class NetPacket {
 public:
  // Fails (invalid input, no text) when the data is shorter than the header;
  // the buffer is released then.
  static base::Result<NetPacket> create(base::TransmissionBuffer buffer);
  // The same for a buffer the caller made with room for the header (its data
  // at least kHeaderLen bytes): no check, no result to unwrap and move out.
  static NetPacket from_sized(base::TransmissionBuffer&& buffer) {
    return NetPacket(std::move(buffer));
  }
  // A zero-filled packet with a `payload_len` payload and `extra` spare bytes
  // behind it (room for the seal or FEC tag).
  static NetPacket with_payload_len(size_t payload_len, size_t extra);

  NetPacket(NetPacket&&) noexcept = default;
  NetPacket& operator=(NetPacket&&) noexcept = default;

  // Whole packet, header included.
  std::span<const uint8_t> data() const { return buffer_.as_slice(); }
  std::span<uint8_t> data_mut() { return buffer_.as_mut_slice(); }
  size_t len() const { return buffer_.len(); }

  // The buffer underneath. Callers that move its window must keep at least
  // the 16 header bytes in it.
  base::TransmissionBuffer& buffer() { return buffer_; }
  const base::TransmissionBuffer& buffer() const { return buffer_; }
  base::TransmissionBuffer into_buffer() && { return std::move(buffer_); }
  NetPacket clone() const { return NetPacket(buffer_.clone()); }

  // Byte 0 without its high bit; "invalid msg type:{}" for unknown values.
  base::Result<MsgType> msg_type() const;
  uint8_t raw_msg_type() const { return header()[0] & 0x7F; }
  void set_msg_type(MsgType t) { header()[0] = static_cast<uint8_t>(t) | 0x80; }

  uint8_t initial_ttl() const { return header()[1] >> 4; }
  uint8_t ttl() const { return header()[1] & 0x0F; }
  // Both nibbles = the low four bits of `t`.
  void set_ttl(uint8_t t) { header()[1] = uint8_t((t & 0x0F) * 0x11); }
  // Remaining TTL - 1, never below 0; the initial TTL stays.
  void decr_ttl();

  uint8_t flags() const { return header()[2]; }
  void set_flag(uint8_t bit, bool on) {
    uint8_t& b = header()[2];
    b = on ? uint8_t(b | bit) : uint8_t(b & ~bit);
  }
  void set_compressed(bool on) { set_flag(kFlagCompressed, on); }
  void set_fec(bool on) { set_flag(kFlagFec, on); }
  void set_server_flag() { set_flag(kFlagServer, true); }
  void set_ethernet_frame() { set_flag(kFlagEthernet, true); }
  bool is_compressed() const { return (flags() & kFlagCompressed) != 0; }
  bool has_server_flag() const { return (flags() & kFlagServer) != 0; }
  bool is_fec() const { return (flags() & kFlagFec) != 0; }
  bool is_ethernet_frame() const { return (flags() & kFlagEthernet) != 0; }

  uint32_t sequence() const;
  void set_sequence(uint32_t seq);
  base::Ipv4 source() const { return base::Ipv4::from_bytes(header() + 8); }
  void set_source(base::Ipv4 a) { a.write_bytes(header() + 8); }
  base::Ipv4 destination() const { return base::Ipv4::from_bytes(header() + 12); }
  void set_destination(base::Ipv4 a) { a.write_bytes(header() + 12); }
  // The source field of raw packet bytes; nothing when they are too short.
  static std::optional<base::Ipv4> source_ref(std::span<const uint8_t> bytes);

  std::span<const uint8_t> payload() const { return data().subspan(kHeaderLen); }
  std::span<uint8_t> payload_mut() { return data_mut().subspan(kHeaderLen); }
  // Copies `bytes` to the start of the payload; the length stays. Fails with
  // "Invalid message length" when they do not fit.
  base::Result<void> set_payload(std::span<const uint8_t> bytes);

 private:
  explicit NetPacket(base::TransmissionBuffer&& buffer) : buffer_(std::move(buffer)) {}
  uint8_t* header() { return buffer_.as_mut_slice().data(); }
  const uint8_t* header() const { return buffer_.as_slice().data(); }

  base::TransmissionBuffer buffer_;
};

// Destination address of an IPv4 header (bytes 16-19); the caller has
// checked that at least 20 bytes are there.
inline base::Ipv4 ipv4_destination(std::span<const uint8_t> ip_packet) {
  return base::Ipv4::from_bytes(ip_packet.data() + 16);
}

}  // namespace qel_core::protocol
