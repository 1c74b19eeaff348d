/*
 * Byte storage with a data window [head_, tail_). The bytes before head_ are head room for
 * prepending and the bytes after tail_ are tail room for appending. The window moves without
 * copying. Each method below keeps head_ <= tail_ <= storage size.
 */
#include "protocol/transmission_buffer.h"

#include <algorithm>
#include <cstring>

namespace qel_core::protocol {

TransmissionBuffer::TransmissionBuffer(size_t capacity, size_t head, size_t tail)
    : storage_(capacity), head_(std::min(head, capacity)), tail_(std::min(tail, capacity)) {
  // Example: capacity 100, head 120 and tail 50 clamp to head 100 and tail 50, then head becomes
  // 50, leaving an empty window at offset 50.
  head_ = std::min(head_, tail_);
}

TransmissionBuffer::TransmissionBuffer(TransmissionBuffer&& other) noexcept
    : storage_(std::move(other.storage_)), head_(other.head_), tail_(other.tail_) {
  // A moved-from vector is empty; keep the window inside it.
  other.storage_.clear();
  other.head_ = other.tail_ = 0;
}

TransmissionBuffer& TransmissionBuffer::operator=(TransmissionBuffer&& other) noexcept {
  // Self-assignment is skipped so the clear below does not empty this buffer.
  if (this != &other) {
    storage_ = std::move(other.storage_);
    head_ = other.head_;
    tail_ = other.tail_;
    other.storage_.clear();
    other.head_ = other.tail_ = 0;
  }
  return *this;
}

TransmissionBuffer TransmissionBuffer::clone() const {
  TransmissionBuffer copy(0);
  // Deep copy: the copy has its own storage, including the head and tail room.
  copy.storage_ = storage_;
  copy.head_ = head_;
  copy.tail_ = tail_;
  return copy;
}

base::Result<void> TransmissionBuffer::advance_head(size_t n) {
  // Drops n bytes from the front of the data. On failure nothing changes.
  if (n > tail_ - head_) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "advance_head beyond end: len={}, data_len={}", n, tail_ - head_);
  }
  head_ += n;
  return {};
}

base::Result<void> TransmissionBuffer::retreat_head(size_t n) {
  // Extends the window back into the head room, for example to write a header in front.
  if (n > head_) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "retreat_head beyond start: len={}, head_room={}", n, head_);
  }
  head_ -= n;
  return {};
}

base::Result<void> TransmissionBuffer::append(std::span<const uint8_t> bytes) {
  // Only the existing tail room is used. On failure the buffer is unchanged.
  const size_t free = storage_.size() - tail_;
  if (bytes.size() > free) {
    return base::failf(base::ErrorKind::InvalidInput, "data too large:need={},free={}",
                       bytes.size(), free);
  }
  if (!bytes.empty()) std::memcpy(storage_.data() + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
  return {};
}

base::Result<void> TransmissionBuffer::set_len(size_t n) {
  const size_t max = storage_.size() - head_;
  if (n > max) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "set_len exceeds capacity: new_len={}, max={}", n, max);
  }
  // Can grow the window into the tail room up to the end of storage. The bytes it then covers are
  // not cleared.
  tail_ = head_ + n;
  return {};
}

void TransmissionBuffer::reserve_tail(size_t n) {
  const size_t new_tail = tail_ + n;
  // Unlike append, this grows storage. Newly created bytes are zero, while bytes that were already
  // in the tail room keep their contents.
  if (new_tail > storage_.size()) storage_.resize(new_tail, 0);
  tail_ = new_tail;
}

TransmissionBuffer new_packet_buffer(size_t len, size_t extra) {
  // The data window starts at 0 and is len bytes long, with extra bytes of tail room.
  return TransmissionBuffer(len + extra, 0, len);
}

}  // namespace qel_core::protocol
