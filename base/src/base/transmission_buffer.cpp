#include "base/transmission_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace base {

namespace {

// Per-thread cache of packet-size blocks. Buffers move between tasks and
// threads; a block returns to the cache of the thread that drops it. Packets
// often flow one way between threads (a device reader fills buffers that a
// socket writer drops, a socket reader fills what the device writer drops),
// so a cache that overflows hands a batch of blocks to a shared depot, and
// one that runs dry takes a batch back: one short lock per batch keeps such
// flows free of allocations. Under AddressSanitizer every store is its own
// exact-size allocation, so overruns past the capacity are still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
constexpr size_t kBlockSize = 2048;
// Blocks start on a cache line: a producer can then place the bytes it writes
// with wide stores (a coded parity shard) so that no store straddles two lines.
constexpr std::align_val_t kBlockAlign{64};
constexpr size_t kCacheDepth = 256;
constexpr size_t kBatch = 64;
constexpr size_t kDepotBatches = 64;  // 8 MiB of idle blocks at most

uint8_t* new_block() { return static_cast<uint8_t*>(::operator new(kBlockSize, kBlockAlign)); }
void delete_block(uint8_t* p) { ::operator delete(p, kBlockAlign); }

struct Batch {
  uint8_t* blocks[kBatch];
};

struct Depot {
  std::mutex mu;
  std::vector<Batch> batches;

  // False when the depot is full (the caller frees the blocks).
  bool put(const Batch& b) {
    std::lock_guard g(mu);
    if (batches.size() >= kDepotBatches) return false;
    batches.push_back(b);
    return true;
  }
  bool take(Batch& b) {
    std::lock_guard g(mu);
    if (batches.empty()) return false;
    b = batches.back();
    batches.pop_back();
    return true;
  }
};

// Never destroyed: threads may drop buffers during static destruction.
Depot& depot() {
  static Depot* d = [] {
    auto* p = new Depot;
    p->batches.reserve(kDepotBatches);
    return p;
  }();
  return *d;
}

thread_local bool cache_gone = false;  // trivially destructible: readable at thread exit

struct BlockCache {
  uint8_t* blocks[kCacheDepth];
  size_t count = 0;
  ~BlockCache() {
    cache_gone = true;
    while (count >= kBatch) {
      Batch b;
      count -= kBatch;
      std::memcpy(b.blocks, blocks + count, sizeof(b.blocks));
      if (!depot().put(b)) {
        for (auto* p : b.blocks) delete_block(p);
      }
    }
    for (size_t i = 0; i < count; ++i) delete_block(blocks[i]);
  }
};

BlockCache& block_cache() {
  thread_local BlockCache cache;
  return cache;
}

bool cached_size(size_t capacity) { return kCacheBlocks && capacity <= kBlockSize; }

uint8_t* allocate(size_t capacity) {
  if (capacity == 0) return nullptr;
  if (cached_size(capacity)) {
    if (!cache_gone) {
      auto& c = block_cache();
      if (c.count == 0) {
        Batch b;
        if (depot().take(b)) {
          std::memcpy(c.blocks, b.blocks, sizeof(b.blocks));
          c.count = kBatch;
        }
      }
      if (c.count > 0) return c.blocks[--c.count];
    }
    return new_block();
  }
  return static_cast<uint8_t*>(::operator new(capacity));
}

void release_block(uint8_t* p, size_t capacity) {
  if (p == nullptr) return;
  if (cached_size(capacity) && !cache_gone) {
    auto& c = block_cache();
    if (c.count == kCacheDepth) {
      Batch b;
      c.count -= kBatch;
      std::memcpy(b.blocks, c.blocks + c.count, sizeof(b.blocks));
      if (!depot().put(b)) {
        for (auto* q : b.blocks) delete_block(q);
      }
    }
    c.blocks[c.count++] = p;
    return;
  }
  if (cached_size(capacity)) {
    delete_block(p);
  } else {
    ::operator delete(p);
  }
}

}  // namespace

TransmissionBuffer::TransmissionBuffer(Unwritten, size_t capacity, size_t head, size_t tail)
    : storage_(allocate(capacity)),
      capacity_(capacity),
      head_(std::min(head, capacity)),
      tail_(std::min(tail, capacity)) {
  head_ = std::min(head_, tail_);
}

TransmissionBuffer::TransmissionBuffer(size_t capacity, size_t head, size_t tail)
    : TransmissionBuffer(Unwritten{}, capacity, head, tail) {
  if (capacity_ != 0) std::memset(storage_, 0, capacity_);
}

TransmissionBuffer TransmissionBuffer::for_overwrite(size_t capacity, size_t head, size_t tail) {
  return TransmissionBuffer(Unwritten{}, capacity, head, tail);
}

void TransmissionBuffer::release() noexcept { release_block(storage_, capacity_); }

TransmissionBuffer TransmissionBuffer::clone() const {
  auto copy = for_overwrite(capacity_, head_, tail_);
  if (capacity_ != 0) std::memcpy(copy.storage_, storage_, capacity_);
  return copy;
}

base::Result<void> TransmissionBuffer::advance_head(size_t n) {
  if (n > tail_ - head_) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "advance_head beyond end: len={}, data_len={}", n, tail_ - head_);
  }
  head_ += n;
  return {};
}

base::Result<void> TransmissionBuffer::retreat_head(size_t n) {
  if (n > head_) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "retreat_head beyond start: len={}, head_room={}", n, head_);
  }
  head_ -= n;
  return {};
}

base::Result<void> TransmissionBuffer::append(std::span<const uint8_t> bytes) {
  const size_t free = capacity_ - tail_;
  if (bytes.size() > free) {
    return base::failf(base::ErrorKind::InvalidInput, "data too large:need={},free={}",
                       bytes.size(), free);
  }
  if (!bytes.empty()) std::memcpy(storage_ + tail_, bytes.data(), bytes.size());
  tail_ += bytes.size();
  return {};
}

base::Result<void> TransmissionBuffer::set_len(size_t n) {
  const size_t max = capacity_ - head_;
  if (n > max) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "set_len exceeds capacity: new_len={}, max={}", n, max);
  }
  tail_ = head_ + n;
  return {};
}

void TransmissionBuffer::reserve_tail(size_t n) {
  const size_t new_tail = tail_ + n;
  if (new_tail > capacity_) {
    if (storage_ != nullptr && cached_size(capacity_) && cached_size(new_tail)) {
      // The block already has the room.
      std::memset(storage_ + capacity_, 0, new_tail - capacity_);
    } else {
      auto grown = TransmissionBuffer(new_tail, 0, 0);
      if (capacity_ != 0) std::memcpy(grown.storage_, storage_, capacity_);
      std::swap(storage_, grown.storage_);
      std::swap(capacity_, grown.capacity_);
    }
    capacity_ = new_tail;
  }
  tail_ = new_tail;
}

TransmissionBuffer new_packet_buffer(size_t len, size_t extra) {
  return TransmissionBuffer(len + extra, 0, len);
}

}  // namespace base
