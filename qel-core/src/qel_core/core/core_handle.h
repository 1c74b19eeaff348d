#pragma once
// What a successful core start returns: the owner of everything one running
// instance holds. Destroying the handle (or CoreHandle::shutdown) shuts the
// instance group down, sets the stopped flag, wakes the stop waiters, clears
// `virtual_net`, empties the shared tables, and releases what the instance
// opened (device, device channel, raw socket, stack, endpoint pool) in reverse
// start order, each closed on its own strand. shutdown() returns once every
// descriptor is closed; the destructor starts the same closing and does not
// wait. The route state, route list, settings handle and configuration slot
// stay as they are.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/watch.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/device_backend.h"
#include "qel_core/core/registration_status.h"

namespace qel_core::core {

// Resources in start order; closed in reverse. Dropping a list that was not
// closed closes it in the background on `ex`.
class ResourceList {
 public:
  explicit ResourceList(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ResourceList(ResourceList&&) = default;
  ResourceList& operator=(ResourceList&&) = delete;
  ~ResourceList();

  void push(std::unique_ptr<OwnedResource> r) { items_.push_back(std::move(r)); }
  std::size_t size() const { return items_.size(); }
  // Closes every resource, last pushed first, and waits for each.
  boost::asio::awaitable<void> close_all();

 private:
  boost::asio::any_io_executor ex_;
  std::vector<std::unique_ptr<OwnedResource>> items_;
};

struct CoreHandle {
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;
  ~CoreHandle();

  // Shuts the group down, waits until it is stopped, closes every resource
  // and waits for that, then destroys the handle.
  static boost::asio::awaitable<void> shutdown(std::unique_ptr<CoreHandle> handle);
  // Completes when the instance group is stopped.
  boost::asio::awaitable<void> wait_stopped();

  // The device inputs (tun/tap mode), each taken once. The device-side
  // inbound is a pointer that is null while no data path is built; taking it
  // gives nullopt once it was taken.
  std::optional<base::async::Receiver<DevicePacket>> take_device_rx();
  void put_back_device_rx(base::async::Receiver<DevicePacket> rx);
  std::optional<std::shared_ptr<enhanced_tunnel::EnhancedInbound>> take_device_inbound();
  bool has_device_inputs() const;

  context::CoreConfig config;  // normalised; changed in place by the address update
  CoreContext ctx;
  std::shared_ptr<InstanceLog> log;
  std::shared_ptr<TaskGroup> group;
  DeviceContext device;
  std::optional<std::string> event_script;
  std::shared_ptr<TaskGroup> server_group;
  std::shared_ptr<TaskGroup> nat_group;
  base::async::WatchReceiver<RegistrationStatus> registration;
  std::shared_ptr<RuntimeSettingsHandle> settings;
  std::shared_ptr<fec::FecEncoder> fec;
  std::shared_ptr<tunnel_core::DataPath> data;
  std::shared_ptr<nat::InternalNat> internal_nat;
  std::shared_ptr<enhanced_tunnel::quic_over::QuicOverHandle> quic_over;
  std::shared_ptr<tun::OutboundHandler> device_outbound;  // for the device read loop
  std::shared_ptr<tun::DeviceDirect> device_direct;       // for the device write loop
  CoreServices services;

 private:
  friend class CoreStarter;
  CoreHandle(CoreServices services, ResourceList resources,
             base::async::WatchReceiver<RegistrationStatus> registration);
  void release_shared_state();

  mutable std::mutex inputs_mu_;
  std::optional<base::async::Receiver<DevicePacket>> device_rx_;
  std::optional<std::shared_ptr<enhanced_tunnel::EnhancedInbound>> device_inbound_;
  ResourceList resources_;
  bool released_ = false;
};

}  // namespace qel_core::core
