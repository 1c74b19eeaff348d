#pragma once
// A FIFO of bytes that grows on demand up to a fixed limit: the send and
// receive buffers of a TCP connection. Bytes are addressed by their offset
// from the front.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace netstack {

class ByteRing {
 public:
  explicit ByteRing(size_t limit) : limit_(limit) {}

  size_t size() const { return size_; }
  size_t limit() const { return limit_; }
  size_t free() const { return limit_ - size_; }
  bool empty() const { return size_ == 0; }

  // Appends as much of `data` as the limit allows; the count taken.
  size_t push(std::span<const uint8_t> data) {
    size_t n = std::min(data.size(), free());
    if (n == 0) return 0;
    reserve(size_ + n);
    size_t tail = (head_ + size_) % cap_;
    size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, n - first);
    size_ += n;
    return n;
  }

  void pop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    // The storage stays: a busy connection empties its buffers all the time,
    // and giving them back would cost an allocation and a copy per burst.
    head_ = size_ == 0 ? 0 : (head_ + n) % cap_;
  }

  // The bytes [offset, offset + n) as at most two contiguous pieces.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> view(size_t offset,
                                                                     size_t n) const {
    if (n == 0) return {};
    size_t start = (head_ + offset) % cap_;
    size_t first = std::min(n, cap_ - start);
    return {{buf_.get() + start, first}, {buf_.get(), n - first}};
  }

  // Copies the front bytes into `out` and drops them; the count copied.
  size_t read(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    auto [a, b] = view(0, n);
    if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
    pop(n);
    return n;
  }

 private:
  // Grows by doubling up to the limit; the data moves to the front.
  void reserve(size_t need) {
    if (need <= cap_) return;
    size_t cap = std::max<size_t>(cap_ * 2, 4096);
    while (cap < need) cap *= 2;
    cap = std::min(cap, std::max(limit_, need));
    auto next = std::make_unique_for_overwrite<uint8_t[]>(cap);
    auto [a, b] = view(0, size_);
    if (!a.empty()) std::memcpy(next.get(), a.data(), a.size());
    if (!b.empty()) std::memcpy(next.get() + a.size(), b.data(), b.size());
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
  }

  size_t limit_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace netstack
