#pragma once
// The host sockets of the NAT's open flows, so that the instance can close
// every one of them when it stops, whether or not the task that uses a
// socket still runs (an aborted task is not waited for).
//
// Each entry names the executor its socket's operations run on and the
// function that closes it; close_all runs each function there, so a close
// never races an operation the owning task starts. After close_all, add
// refuses (the caller closes its socket itself).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qel_core::nat {

class HostSockets {
 public:
  using Close = std::function<void()>;

  // The entry's id, or nothing once close_all has run.
  std::optional<uint64_t> add(boost::asio::any_io_executor ex, Close close);
  void remove(uint64_t id);
  size_t size() const;
  // Closes every socket on its own executor; later adds are refused.
  boost::asio::awaitable<void> close_all();

  // Removes its entry when it goes.
  class Entry {
   public:
    Entry() = default;
    Entry(HostSockets* owner, uint64_t id) : owner_(owner), id_(id) {}
    Entry(Entry&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (owner_) owner_->remove(id_);
    }

   private:
    HostSockets* owner_ = nullptr;
    uint64_t id_ = 0;
  };

 private:
  struct Item {
    boost::asio::any_io_executor ex;
    Close close;
  };
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Item> items_;
  uint64_t next_ = 1;
  bool closed_ = false;
};

}  // namespace qel_core::nat
