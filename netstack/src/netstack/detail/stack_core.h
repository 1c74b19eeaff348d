#pragma once
// The shared state of one stack. Everything that changes per packet
// (reassembly now, TCP later) lives on the stack's strand; the queues, the
// counters and the endpoint slots are safe to use from any thread.
//
// Input: `input` validates on the caller's thread (header, and the transport
// checksum of unfragmented packets), copies the packet once into a pooled
// buffer and queues it on the main queue; the input task on the strand
// reassembles fragments and hands each datagram to its endpoint's queue
// (`deliver`). TCP segments will be handed to the connection table there,
// also on the strand, and its timers will be armed beside the reassembly
// time-out. Output: endpoints build their packets on the caller's thread
// (`send_datagram`) and queue them on the output queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "netstack/clock.h"
#include "netstack/detail/queue.h"
#include "netstack/ipv4_header.h"
#include "netstack/packet_buffer.h"
#include "netstack/reassembler.h"
#include "netstack/stack_config.h"
#include "netstack/stack_stats.h"

namespace netstack::detail {

// One transport payload queued to an endpoint.
struct Delivery {
  PacketBuffer buf;
  size_t offset = 0;  // of the transport segment (UDP: its header) in `buf`
  size_t length = 0;
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t proto = 0;
};
using DeliveryQueue = Queue<Delivery>;

struct InPacket {
  PacketBuffer buf;
  Ipv4Header header;
  size_t transport_len = 0;  // checked already for unfragmented packets
};

enum class Slot { Udp, Icmp, Raw };

// Runs `a` while holding `owner`: the public handles return these, so an
// operation in progress keeps the objects it works on alive even when the
// handle it was started from is gone.
template <class T>
boost::asio::awaitable<T> keep_alive([[maybe_unused]] std::shared_ptr<const void> owner,
                                     boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

base::Error closed_error();

class StackCore : public std::enable_shared_from_this<StackCore> {
 public:
  StackCore(boost::asio::any_io_executor ex, const StackConfig& config,
            std::shared_ptr<Clock> clock);
  ~StackCore();

  // Starts the input and timer tasks on the strand.
  void start();
  // Ends the tasks, closes every queue and fails later calls.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  boost::asio::awaitable<base::Result<void>> input(std::span<const uint8_t> packet);
  boost::asio::awaitable<base::Result<void>> deliver_transport(uint8_t proto, base::Ipv4 src,
                                                               base::Ipv4 dst,
                                                               std::span<const uint8_t> payload);
  boost::asio::awaitable<base::Result<size_t>> output_recv(std::span<uint8_t> buf, size_t offset);
  // Queues the packets of one datagram (IP payload = head + body) on the
  // output, fragmenting to the MTU, waiting for room.
  boost::asio::awaitable<base::Result<void>> send_datagram(HeaderFields fields,
                                                           std::span<const uint8_t> head,
                                                           std::span<const uint8_t> body);

  base::Result<std::shared_ptr<DeliveryQueue>> open_slot(Slot slot);
  void close_slot(Slot slot, const std::shared_ptr<DeliveryQueue>& queue);

  const StackConfig& config() const { return config_; }
  StackStats& stats() { return stats_; }
  BufferPool& pool() { return *pool_; }
  size_t reassembly_pending() const { return reasm_pending_.load(std::memory_order_relaxed); }
  size_t reassembly_memory() const { return reasm_memory_.load(std::memory_order_relaxed); }

 private:
  // The tasks own a share of the core from their creation on.
  static boost::asio::awaitable<void> input_loop(std::shared_ptr<StackCore> self);
  static boost::asio::awaitable<void> timer_loop(std::shared_ptr<StackCore> self);
  void process(InPacket p);
  void deliver(Datagram d);
  void push_to(DeliveryQueue* q, Delivery&& d);
  void run_timers();
  void publish_reassembly_state();
  std::atomic<std::shared_ptr<DeliveryQueue>>& slot_ref(Slot slot);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const StackConfig config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<BufferPool> pool_;
  StackStats stats_;
  std::atomic<bool> closed_{false};
  std::atomic<uint16_t> next_id_;

  Queue<InPacket> input_q_;
  Queue<PacketBuffer> output_q_;
  std::atomic<std::shared_ptr<DeliveryQueue>> udp_slot_;
  std::atomic<std::shared_ptr<DeliveryQueue>> icmp_slot_;
  std::atomic<std::shared_ptr<DeliveryQueue>> raw_slot_;

  // Strand only.
  Reassembler reasm_;
  boost::asio::steady_timer timer_;
  bool timer_idle_ = true;  // armed with no deadline
  std::atomic<size_t> reasm_pending_{0};
  std::atomic<size_t> reasm_memory_{0};
};

}  // namespace netstack::detail
