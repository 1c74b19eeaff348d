/*
 * Tears a running instance down. ResourceList holds what the instance opened and closes it in
 * reverse push order, either awaited through close_all or detached on its executor when a list is
 * dropped unclosed. release_shared_state runs once, from shutdown or the destructor. It shuts the
 * group down, requests stop, clears the virtual net, side tables, NAT and endpoints, and drops the
 * device inputs. shutdown adds waiting for the group, the device reset under its lock, and the
 * awaited resource close.
 */
#include "qel_core/core/core_handle.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/async/spawn.h"
#include "base/log.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/task_group.h"

namespace qel_core::core {

namespace asio = boost::asio;

namespace {

const base::log::Logger& core_log() {
  static const auto log = base::log::get("qel_core::core");
  return log;
}

// Takes the items by value so the coroutine owns them; each close is awaited before the next one
// starts.
asio::awaitable<void> close_in_reverse(std::vector<std::unique_ptr<OwnedResource>> items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) co_await (*it)->close();
}

}  // namespace

// A list already emptied by close_all spawns nothing; otherwise the close runs detached and the
// destructor does not wait for it.
ResourceList::~ResourceList() {
  if (items_.empty()) return;
  base::async::spawn_logged(ex_, close_in_reverse(std::move(items_)), core_log(),
                            "instance resource release");
}

asio::awaitable<void> ResourceList::close_all() {
  // Moving the items out first leaves items_ empty, so the later destructor has nothing left to
  // close.
  auto items = std::move(items_);
  items_.clear();
  {
    auto op = close_in_reverse(std::move(items));
    co_await std::move(op);
  }
}

CoreHandle::CoreHandle(CoreServices s, ResourceList resources,
                       base::async::WatchReceiver<RegistrationStatus> reg)
    : registration(std::move(reg)), services(std::move(s)), resources_(std::move(resources)) {}

void CoreHandle::release_shared_state() {
  // The flag makes a second call a no-op: shutdown calls this, and then the destructor calls it
  // again.
  if (released_) return;
  released_ = true;
  if (group) group->shutdown();
  ctx.stop.request_stop();
  if (ctx.virtual_net) ctx.virtual_net->clear();
  if (services.server) services.server->clear_tables(ctx);
  if (services.peer) services.peer->clear_tables(ctx);
  if (ctx.nat) ctx.nat->clear();
  if (ctx.local_endpoints) ctx.local_endpoints->clear();
  // The device inputs are dropped under the same lock the take functions use, so a concurrent take
  // gets either the value or nullopt.
  std::lock_guard lock(inputs_mu_);
  device_rx_.reset();
  device_inbound_.reset();
}

CoreHandle::~CoreHandle() { release_shared_state(); }

asio::awaitable<void> CoreHandle::wait_stopped() { co_await group->wait_stopped(); }

asio::awaitable<void> CoreHandle::shutdown(std::unique_ptr<CoreHandle> handle) {
  // A null handle returns at once.
  if (!handle) co_return;
  handle->group->shutdown();
  {
    auto op = handle->wait_stopped();
    co_await std::move(op);
  }
  handle->release_shared_state();
  {
    // The device goes first: it was opened last.
    auto guard_op = handle->device.slot->mu.lock();
    auto guard = co_await std::move(guard_op);
    handle->device.slot->state.reset();
  }
  {
    auto op = handle->resources_.close_all();
    co_await std::move(op);
  }
  // The destructor now finds the shared state released and the resource list empty, so it adds no
  // work.
  handle.reset();
}

std::optional<base::async::Receiver<DevicePacket>> CoreHandle::take_device_rx() {
  std::lock_guard lock(inputs_mu_);
  // exchange leaves nullopt behind, so only the first take gets the receiver until
  // put_back_device_rx restores it.
  return std::exchange(device_rx_, std::nullopt);
}

void CoreHandle::put_back_device_rx(base::async::Receiver<DevicePacket> rx) {
  std::lock_guard lock(inputs_mu_);
  device_rx_ = std::move(rx);
}

std::optional<std::shared_ptr<enhanced_tunnel::EnhancedInbound>> CoreHandle::take_device_inbound() {
  std::lock_guard lock(inputs_mu_);
  return std::exchange(device_inbound_, std::nullopt);
}

// True only while both inputs are still untaken.
bool CoreHandle::has_device_inputs() const {
  std::lock_guard lock(inputs_mu_);
  return device_rx_.has_value() && device_inbound_.has_value();
}

}  // namespace qel_core::core
