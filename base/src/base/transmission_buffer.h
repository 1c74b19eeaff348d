#pragma once
// The byte store of one packet on its way through the system: a zero-filled
// buffer with a movable data window. Room in front of the window takes the
// 16-byte overlay header without moving the payload; room behind it takes the
// 16-byte seal tag. A buffer has exactly one owner at a time, so it is
// move-only; `clone` makes the rare deliberate copy visible.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

namespace base {

class TransmissionBuffer {
 public:
  // `n` zero bytes, all of them data.
  explicit TransmissionBuffer(size_t n) : TransmissionBuffer(n, 0, n) {}
  // `capacity` zero bytes with the window [head, tail); both are clamped so the
  // window always lies inside the store.
  TransmissionBuffer(size_t capacity, size_t head, size_t tail);
  // Like the above, but the store is left unwritten: for a producer that
  // writes every byte of it at once (saves zero-filling a store that is
  // overwritten anyway). The caller must not leave any byte unwritten.
  static TransmissionBuffer for_overwrite(size_t capacity, size_t head, size_t tail);

  // Inline: a packet moves several times on its way through a stage, and an
  // out-of-line move reloads fields its caller has just stored.
  TransmissionBuffer(TransmissionBuffer&& other) noexcept
      : storage_(std::exchange(other.storage_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        tail_(std::exchange(other.tail_, 0)) {}
  TransmissionBuffer& operator=(TransmissionBuffer&& other) noexcept {
    if (this != &other) {
      if (storage_ != nullptr) release();
      storage_ = std::exchange(other.storage_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      tail_ = std::exchange(other.tail_, 0);
    }
    return *this;
  }
  // A moved-from buffer holds no store: dropping it costs nothing.
  ~TransmissionBuffer() {
    if (storage_ != nullptr) release();
  }
  TransmissionBuffer(const TransmissionBuffer&) = delete;
  TransmissionBuffer& operator=(const TransmissionBuffer&) = delete;

  TransmissionBuffer clone() const;

  std::span<const uint8_t> as_slice() const { return {storage_ + head_, tail_ - head_}; }
  std::span<uint8_t> as_mut_slice() { return {storage_ + head_, tail_ - head_}; }
  // The whole store, head room and tail room included (for sources that fill
  // it directly and then call `set_len`).
  std::span<uint8_t> storage() { return {storage_, capacity_}; }

  size_t len() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  size_t head() const { return head_; }
  size_t tail() const { return tail_; }
  size_t capacity() const { return capacity_; }
  size_t head_room() const { return head_; }
  size_t tail_room() const { return capacity_ - tail_; }

  // Drops `n` bytes from the front of the data.
  base::Result<void> advance_head(size_t n);
  // Extends the data forward by `n` bytes of head room.
  base::Result<void> retreat_head(size_t n);
  // Copies `bytes` behind the data.
  base::Result<void> append(std::span<const uint8_t> bytes);
  // Makes the data `n` bytes long, from the current head.
  base::Result<void> set_len(size_t n);
  // Extends the data by `n` bytes at the tail; the store grows (zero bytes)
  // only when its spare room does not suffice.
  void reserve_tail(size_t n);

 private:
  struct Unwritten {};
  TransmissionBuffer(Unwritten, size_t capacity, size_t head, size_t tail);
  // Returns the store to its pool (or the heap).
  void release() noexcept;

  uint8_t* storage_;  // null when the capacity is 0
  size_t capacity_;
  size_t head_;
  size_t tail_;
};

// A buffer whose first `len` bytes are data, followed by `extra` spare bytes
// (16 when the instance seals packets, room for the tag).
TransmissionBuffer new_packet_buffer(size_t len, size_t extra);

// Outbound buffers of the device path and the subnet-proxy output: 2048 bytes
// with exactly 16 bytes of head room kept free for the overlay header.
inline constexpr size_t kOutboundBufferSize = 2048;
inline constexpr size_t kOutboundHeadRoom = 16;

}  // namespace base
