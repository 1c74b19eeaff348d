#pragma once
// A growable receive buffer that hands bytes out from its front without
// moving the rest on every take: consumed bytes are reclaimed when room is
// reserved.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace corvane::codec {

class ByteBuf {
 public:
  explicit ByteBuf(std::size_t capacity = 0) { data_.resize(capacity); }

  // Bytes held (received, not yet taken).
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return data_.data() + begin_; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }

  // Room behind the held bytes, ready for the next read.
  std::size_t free_space() const { return data_.size() - end_; }
  std::span<uint8_t> free_span() { return {data_.data() + end_, free_space()}; }
  // The next `n` bytes of the free space now hold data.
  void commit(std::size_t n) { end_ += n; }

  // Makes sure at least `n` bytes of free space follow the held bytes.
  void reserve(std::size_t n) {
    if (free_space() >= n) return;
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (free_space() < n) data_.resize(end_ + n);
  }

  // Drops `n` bytes from the front.
  void advance(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Takes `n` bytes off the front as a new buffer of exactly that length.
  void append(std::span<const uint8_t> b) {
    reserve(b.size());
    std::memcpy(data_.data() + end_, b.data(), b.size());
    end_ += b.size();
  }

 private:
  std::vector<uint8_t> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace corvane::codec
