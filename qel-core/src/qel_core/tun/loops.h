#pragma once
// The two long-lived tasks of a device: the read loop hands every packet
// the system routes into the device to the outbound handler, the write loop
// writes what arrived from the network (the device channel) into the
// device. Either loop ending by itself stops the whole instance, unless the
// loops are being stopped from outside (`stopping` set first).

#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/transmission_buffer.h"
#include "qel_core/context/device_mode.h"
#include "qel_core/core/device_backend.h"
#include "qel_core/core/task_group.h"

namespace qel_core::tun {

class LinuxDevice;

// The run-to-completion form of an outbound handler: one per device worker,
// called on that worker's thread only, with every packet one read gave.
class OutboundBatch {
 public:
  virtual ~OutboundBatch() = default;
  // Handles each IPv4 packet completely and in order, and sends what they
  // became before it returns. Loads the handler's state once per call.
  virtual void process(std::span<base::TransmissionBuffer> packets) = 0;
  // The stage's own task, for what it does not finish on the worker's
  // thread: run by the device's read task beside the workers until it is
  // cancelled (the workers' end, the loops' stop). Taken once; none by
  // default.
  virtual std::optional<boost::asio::awaitable<void>> task() { return std::nullopt; }
};

// What the read loop hands each packet to, one at a time: the next packet of
// a queue is read only when the previous one is handled completely. The
// handler loads its state once per packet.
class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  // Tun mode: a batch stage for one device worker; null when the handler
  // only takes packets one at a time (then coroutine loops read the device,
  // one per queue). Work the stage hands to tasks of its own runs on `ex`.
  virtual std::unique_ptr<OutboundBatch> make_batch(const boost::asio::any_io_executor& ex) {
    (void)ex;
    return nullptr;
  }
  // Tun mode: one IPv4 packet (head room 16). Errors are logged by the loop.
  virtual boost::asio::awaitable<base::Result<void>> process(base::TransmissionBuffer packet) = 0;
  // Tap mode: one ethernet frame; a reply frame goes back into the device.
  virtual boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>>
  process_ethernet(base::TransmissionBuffer frame) = 0;
};

// Packets the read loop takes per wake-up at most.
inline constexpr size_t kReadBatch = 64;

// Spawns the write loop, then the read loop, into `group` with keep_open set
// (a re-created device must not close the group). A closed group starts no
// task and the record carries no task ids.
core::DeviceLoops start_device_loops(const std::shared_ptr<core::TaskGroup>& group,
                                     std::shared_ptr<LinuxDevice> device, core::DeviceInputs inputs,
                                     context::DeviceMode mode,
                                     std::shared_ptr<OutboundHandler> outbound);

// The read side for a handler without a batch stage (tap mode, or a handler
// that takes packets one at a time): one coroutine loop per device queue, so
// that the flows the kernel hashes onto any queue are read. The loops run on
// the calling task's strand and hand their queues' packets to `outbound` one
// at a time, each queue's in order. Runs until a device error ends one loop
// (returned, the others stopped); when cancelled, every loop has ended
// before it returns.
boost::asio::awaitable<base::Result<void>> device_read_loops(
    std::shared_ptr<LinuxDevice> device, context::DeviceMode mode,
    std::shared_ptr<OutboundHandler> outbound);

// Stops loops from outside: sets `restarting` (the loops then end without
// stopping the instance), aborts the write task, then the read task, and waits.
boost::asio::awaitable<void> stop_device_loops(core::DeviceLoops loops);

}  // namespace qel_core::tun
