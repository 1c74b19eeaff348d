#pragma once
// Byte buffers that carry packets through the stack. Buffers come from a pool
// owned by one stack and go back to it when released, so the packet path does
// not allocate in steady state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace netstack {

// Leaves new bytes uninitialised: every byte of a packet is written anyway.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ByteVector = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

class BufferPool;

class PacketBuffer {
 public:
  PacketBuffer() = default;
  // A buffer of `size` bytes that belongs to no pool.
  explicit PacketBuffer(size_t size) : bytes_(size) {}
  PacketBuffer(PacketBuffer&&) noexcept = default;
  PacketBuffer& operator=(PacketBuffer&& other) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Memory the buffer holds, for accounting.
  size_t capacity() const { return bytes_.capacity(); }
  void resize(size_t n) { bytes_.resize(n); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }

 private:
  friend class BufferPool;
  PacketBuffer(ByteVector bytes, std::shared_ptr<BufferPool> pool)
      : bytes_(std::move(bytes)), pool_(std::move(pool)) {}
  void give_back();

  ByteVector bytes_;
  std::shared_ptr<BufferPool> pool_;
};

// Thread-safe free list of buffers of one stack.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Buffers up to `pooled_capacity` bytes are kept, at most `max_free` of them.
  static std::shared_ptr<BufferPool> create(size_t pooled_capacity = 2048, size_t max_free = 4096);

  // A buffer of exactly `size` bytes (contents unspecified).
  PacketBuffer acquire(size_t size);
  size_t free_count() const;

 private:
  friend class PacketBuffer;
  BufferPool(size_t pooled_capacity, size_t max_free)
      : pooled_capacity_(pooled_capacity), max_free_(max_free) {}
  void release(ByteVector&& bytes);

  const size_t pooled_capacity_;
  const size_t max_free_;
  mutable std::mutex mu_;
  std::vector<ByteVector> free_;
};

}  // namespace netstack
