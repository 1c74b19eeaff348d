/*
 * PacketBuffer hands its vector back to the BufferPool it came from when it is destroyed or
 * move-assigned over. BufferPool serves acquire from a mutex-guarded free list and reserves its
 * pooled capacity in each small buffer. release keeps a vector only if its capacity is in range
 * and the list has room.
 */
#include "netstack/packet_buffer.h"

namespace netstack {

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PacketBuffer::~PacketBuffer() { give_back(); }

void PacketBuffer::give_back() {
  if (pool_) {
    pool_->release(std::move(bytes_));
    // Clearing the pool stops a later destructor call from returning the same bytes again.
    pool_.reset();
  }
  bytes_ = {};
}

std::shared_ptr<BufferPool> BufferPool::create(size_t pooled_capacity, size_t max_free) {
  return std::shared_ptr<BufferPool>(new BufferPool(pooled_capacity, max_free));
}

PacketBuffer BufferPool::acquire(size_t size) {
  ByteVector bytes;
  if (size <= pooled_capacity_) {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        bytes = std::move(free_.back());
        free_.pop_back();
      }
    }
    // Recycled and fresh buffers alike get the full pooled capacity, so release will accept them
    // later.
    if (bytes.capacity() < pooled_capacity_) bytes.reserve(pooled_capacity_);
  }
  bytes.resize(size);
  return PacketBuffer(std::move(bytes), shared_from_this());
}

size_t BufferPool::free_count() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

void BufferPool::release(ByteVector&& bytes) {
  // With pooled capacity 2048, capacities from 2048 to 4096 are kept; 1500 or 5000 is freed
  // instead.
  if (bytes.capacity() < pooled_capacity_ || bytes.capacity() > 2 * pooled_capacity_) return;
  bytes.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < max_free_) free_.push_back(std::move(bytes));
}

}  // namespace netstack
