/*
 * Collects encoded frames as pieces for one vectored write and tracks how far writing has got.
 * `add` records the pieces of each frame and keeps its payload until `clear`. `unwritten` lists
 * the pieces from the first unwritten byte as iovecs, and `consume` moves that position forward
 * after a write.
 */
#include "corvane/endpoint/tcp_write_batch.h"

#include <climits>
#include <cstring>

namespace corvane::endpoint {

base::Result<void> TcpWriteBatch::add(codec::Payload payload, codec::FrameEncoder& encoder) {
  slices_.clear();
  if (auto r = encoder.encode(payload, slices_); !r) return r;
  const auto window = payload.as_slice();
  const uint8_t* lo = window.data();
  const uint8_t* hi = lo + window.size();
  for (const auto& s : slices_) {
    const auto* p = static_cast<const uint8_t*>(s.data());
    const std::size_t n = s.size();
    // Empty slices add no piece, so no zero-length iovec is ever produced.
    if (n == 0) continue;
    if (p >= lo && p + n <= hi) {
      // The payload's store stays where it is while the payload moves.
      pieces_.push_back(Piece{p, 0, n});
    } else {
      // This is stored as an offset rather than a pointer, because own_ may reallocate when later
      // frames copy their bytes in.
      pieces_.push_back(Piece{nullptr, own_.size(), n});
      own_.insert(own_.end(), p, p + n);
    }
    total_ += n;
  }
  payloads_.push_back(std::move(payload));
  return {};
}

std::span<const iovec> TcpWriteBatch::unwritten() {
  iov_.clear();
  for (std::size_t i = first_; i < pieces_.size() && iov_.size() < IOV_MAX; ++i) {
    const Piece& p = pieces_[i];
    const uint8_t* base = p.data != nullptr ? p.data : own_.data() + p.offset;
    const std::size_t skip = i == first_ ? first_off_ : 0;
    iov_.push_back(iovec{const_cast<uint8_t*>(base + skip), p.len - skip});
  }
  return iov_;
}

void TcpWriteBatch::consume(std::size_t n) {
  written_ += n;
  while (n > 0 && first_ < pieces_.size()) {
    const std::size_t left = pieces_[first_].len - first_off_;
    // Example: with pieces of 4 and 10 bytes, consume(6) finishes the first piece and leaves
    // first_ at 1 and first_off_ at 2.
    if (n < left) {
      first_off_ += n;
      return;
    }
    n -= left;
    ++first_;
    first_off_ = 0;
  }
}

void TcpWriteBatch::clear() {
  payloads_.clear();
  pieces_.clear();
  own_.clear();
  total_ = written_ = first_ = first_off_ = 0;
}

}  // namespace corvane::endpoint
