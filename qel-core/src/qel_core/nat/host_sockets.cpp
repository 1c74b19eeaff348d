/*
 * Keeps the close functions of host sockets under a mutex, keyed by ids that start at 1 and are
 * never reused. close_all marks the set closed, moves every item out under the lock, and then runs
 * each close on that item's own executor, one at a time. Once close_all has run, add returns
 * nothing.
 */
#include "qel_core/nat/host_sockets.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel_core::nat {

namespace asio = boost::asio;

namespace {

// Runs on the socket's executor, serialised with its owner's operations.
asio::awaitable<void> run_close(HostSockets::Close close) {
  close();
  co_return;
}

}  // namespace

std::optional<uint64_t> HostSockets::add(asio::any_io_executor ex, Close close) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  const uint64_t id = next_++;
  items_.emplace(id, Item{std::move(ex), std::move(close)});
  return id;
}

void HostSockets::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  items_.erase(id);
}

size_t HostSockets::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

asio::awaitable<void> HostSockets::close_all() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Closes run after the lock is released, so a close that leads to remove or add does not wait
    // on mu_.
    for (auto& [id, item] : items_) items.push_back(std::move(item));
    items_.clear();
  }
  for (auto& item : items) {
    co_await asio::co_spawn(item.ex, run_close(std::move(item.close)), asio::use_awaitable);
  }
}

}  // namespace qel_core::nat
