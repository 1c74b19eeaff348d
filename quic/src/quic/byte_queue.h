#pragma once
// The bytes of one stream direction, addressed by their absolute stream
// offset. Stored in fixed blocks that never move, so the QUIC library may
// keep pointers into unacknowledged send data until it is acknowledged;
// blocks are recycled through per-thread free lists that meet in a shared
// depot (blocks freed on another thread than the one that took them come
// back), so a stream in steady state allocates nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace quic {

class ByteQueue {
 public:
  static constexpr size_t kBlockSize = 16 * 1024;

  ByteQueue() = default;
  ~ByteQueue();
  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Offsets of the first byte kept and of the byte after the last.
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }

  void append(std::span<const uint8_t> bytes);
  // The bytes from `offset` (begin <= offset <= end) to the end of the block
  // that holds it or to `end`, whichever comes first.
  std::span<const uint8_t> contiguous_at(uint64_t offset) const;
  // Forgets the bytes before `offset` (clamped to [begin, end]).
  void consume_to(uint64_t offset);
  // Copies up to `out.size()` bytes from the front and forgets them.
  size_t read(std::span<uint8_t> out);
  // Forgets everything; offsets keep counting from `end`.
  void clear();

 private:
  struct BlockDeleter {
    void operator()(uint8_t* p) const noexcept;
  };
  using Block = std::unique_ptr<uint8_t, BlockDeleter>;
  static Block new_block();

  std::deque<Block> blocks_;
  uint64_t first_block_offset_ = 0;  // offset of blocks_.front()[0]
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

}  // namespace quic
