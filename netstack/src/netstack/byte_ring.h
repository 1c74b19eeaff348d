#pragma once
// A FIFO of bytes that grows on demand up to a fixed limit: the send and
// receive buffers of a TCP connection. Bytes are addressed by their offset
// from the front.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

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
    size_t tail = (head_ + size_) % buf_.size();
    size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data.data(), first);
    std::memcpy(buf_.data(), data.data() + first, n - first);
    size_ += n;
    return n;
  }

  void pop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % buf_.size();
    // An idle connection gives back what a burst made it take.
    if (size_ == 0 && buf_.size() > kKeep) {
      buf_ = std::vector<uint8_t>();
    }
  }

  // The bytes [offset, offset + n) as at most two contiguous pieces.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> view(size_t offset,
                                                                     size_t n) const {
    if (n == 0) return {};
    size_t start = (head_ + offset) % buf_.size();
    size_t first = std::min(n, buf_.size() - start);
    return {{buf_.data() + start, first}, {buf_.data(), n - first}};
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
  static constexpr size_t kKeep = 16384;
  void reserve(size_t need) {
    if (need <= buf_.size()) return;
    size_t cap = std::max<size_t>(buf_.size() * 2, 4096);
    while (cap < need) cap *= 2;
    cap = std::min(std::max(cap, need), std::max(limit_, need));
    std::vector<uint8_t> next(cap);
    auto [a, b] = view(0, size_);
    if (!a.empty()) std::memcpy(next.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(next.data() + a.size(), b.data(), b.size());
    buf_ = std::move(next);
    head_ = 0;
  }

  size_t limit_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace netstack
