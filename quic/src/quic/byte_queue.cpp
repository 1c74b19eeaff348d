#include "quic/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quic {
namespace {

// Blocks are taken on one thread and often given back on another (a receive
// thread appends what a stream reader consumes; a writer appends what the
// acknowledgements on a receive thread free). Each thread keeps a few; the
// rest meet in a shared depot, moved in runs so its lock is taken once per
// run of blocks, not per block.
constexpr size_t kRun = 16;
constexpr size_t kLocalKept = 2 * kRun;
constexpr size_t kDepotKept = 1024;  // 16 MiB

struct Depot {
  std::mutex mu;
  std::vector<uint8_t*> blocks;
};

Depot& depot() {
  static auto* d = new Depot;  // never destroyed: threads may end after main
  return *d;
}

struct FreeList {
  std::vector<uint8_t*> blocks;
  ~FreeList() {
    auto& d = depot();
    std::lock_guard lock(d.mu);
    for (auto* b : blocks) {
      if (d.blocks.size() < kDepotKept) {
        d.blocks.push_back(b);
      } else {
        delete[] b;
      }
    }
  }
};

FreeList& free_list() {
  thread_local FreeList list;
  return list;
}

}  // namespace

void ByteQueue::BlockDeleter::operator()(uint8_t* p) const noexcept {
  auto& list = free_list();
  list.blocks.push_back(p);
  if (list.blocks.size() <= kLocalKept) return;
  auto& d = depot();
  std::lock_guard lock(d.mu);
  for (size_t i = 0; i < kRun; ++i) {
    auto* b = list.blocks.back();
    list.blocks.pop_back();
    if (d.blocks.size() < kDepotKept) {
      d.blocks.push_back(b);
    } else {
      delete[] b;
    }
  }
}

ByteQueue::Block ByteQueue::new_block() {
  auto& list = free_list();
  if (list.blocks.empty()) {
    auto& d = depot();
    std::lock_guard lock(d.mu);
    for (size_t i = 0; i < kRun && !d.blocks.empty(); ++i) {
      list.blocks.push_back(d.blocks.back());
      d.blocks.pop_back();
    }
  }
  if (!list.blocks.empty()) {
    auto* p = list.blocks.back();
    list.blocks.pop_back();
    return Block(p);
  }
  return Block(new uint8_t[kBlockSize]);
}

ByteQueue::~ByteQueue() = default;

ByteQueue& ByteQueue::operator=(ByteQueue&& other) noexcept {
  blocks_ = std::move(other.blocks_);
  first_block_offset_ = other.first_block_offset_;
  begin_ = other.begin_;
  end_ = other.end_;
  return *this;
}

void ByteQueue::append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const uint64_t capacity_end = first_block_offset_ + blocks_.size() * kBlockSize;
    if (end_ == capacity_end) {
      if (blocks_.empty()) first_block_offset_ = end_;
      blocks_.push_back(new_block());
      continue;
    }
    const size_t index = static_cast<size_t>((end_ - first_block_offset_) / kBlockSize);
    const size_t within = static_cast<size_t>((end_ - first_block_offset_) % kBlockSize);
    const size_t n = std::min(bytes.size(), kBlockSize - within);
    std::memcpy(blocks_[index].get() + within, bytes.data(), n);
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

std::span<const uint8_t> ByteQueue::contiguous_at(uint64_t offset) const {
  if (offset < begin_ || offset >= end_) return {};
  const size_t index = static_cast<size_t>((offset - first_block_offset_) / kBlockSize);
  const size_t within = static_cast<size_t>((offset - first_block_offset_) % kBlockSize);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockSize - within, end_ - offset));
  return {blocks_[index].get() + within, n};
}

void ByteQueue::consume_to(uint64_t offset) {
  begin_ = std::clamp(offset, begin_, end_);
  while (!blocks_.empty() && first_block_offset_ + kBlockSize <= begin_) {
    blocks_.pop_front();
    first_block_offset_ += kBlockSize;
  }
  if (begin_ == end_ && !blocks_.empty()) {
    // Keep one block so a queue that drains and refills does not cycle the
    // free list; realign it to the current offset.
    blocks_.resize(1);
    first_block_offset_ = begin_;
  }
}

size_t ByteQueue::read(std::span<uint8_t> out) {
  size_t copied = 0;
  while (copied < out.size() && begin_ < end_) {
    auto chunk = contiguous_at(begin_);
    const size_t n = std::min(chunk.size(), out.size() - copied);
    std::memcpy(out.data() + copied, chunk.data(), n);
    copied += n;
    consume_to(begin_ + n);
  }
  return copied;
}

void ByteQueue::clear() {
  blocks_.clear();
  begin_ = end_;
  first_block_offset_ = end_;
}

}  // namespace quic
