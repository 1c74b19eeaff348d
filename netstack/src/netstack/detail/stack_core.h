#pragma once
// The shared state of one stack. Reassembly lives on the stack's strand; the
// channels, the counters, the endpoint slots and the TCP table (each
// connection behind its own mutex) are safe to use from any thread.
//
// Input: `input` validates on the caller's thread (header, and the transport
// checksum of unfragmented packets) and queues the packet's buffer on the
// main channel (a span is copied into a buffer once); the input task on the
// strand reassembles fragments and hands each datagram, still in the buffer
// it arrived in, to its endpoint's channel (`deliver`). TCP segments go to
// their connection there, also on the strand (injected ones on the caller's
// thread), and the TCP timers run on the strand's timer beside the
// reassembly time-out. Output: endpoints build their packets on the caller's
// thread (`send_datagram`) and queue them on the output channel; TCP
// connections queue theirs without waiting (a full output loses the segment,
// which TCP sends again).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/channel.h"
#include "base/async/snapshot.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "netstack/clock.h"
#include "netstack/detail/tcp_table.h"
#include "netstack/ipv4_header.h"
#include "netstack/reassembler.h"
#include "netstack/stack_config.h"
#include "netstack/stack_stats.h"

namespace netstack::detail {

// One transport payload queued to an endpoint.
struct Delivery {
  base::TransmissionBuffer buf;  // data = the transport segment (UDP: from its header)
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t proto = 0;
};

// An endpoint's channel as the delivering side sees it, published in a slot.
struct EndpointSlot {
  // Sending changes the channel, never this handle: a slot read from the
  // snapshot (which hands out const values) can send.
  mutable base::async::Sender<Delivery> tx;
};

struct InPacket {
  base::TransmissionBuffer buf;  // data = the IPv4 packet
  Ipv4Header header;
  size_t transport_len = 0;  // checked already for unfragmented packets
};

enum class Slot { Udp, Icmp, Raw };

// The TCP listener's accept queue as the stack sees it.
struct ListenerSlot {
  mutable base::async::Sender<std::shared_ptr<TcpConnOwner>> tx;
};
using AcceptReceiver = base::async::Receiver<std::shared_ptr<TcpConnOwner>>;

// Runs `a` while holding `owner`: the public handles return these, so an
// operation in progress keeps the objects it works on alive even when the
// handle it was started from is gone.
template <class T>
boost::asio::awaitable<T> keep_alive([[maybe_unused]] std::shared_ptr<const void> owner,
                                     boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

base::Error closed_error();
// What an operation that was cancelled while it waited reports, as Asio
// operations do: operation_aborted (ECANCELED).
base::Error cancelled_error();

// Both ends of a channel the core itself feeds and drains.
template <class T>
struct ChannelEnds {
  explicit ChannelEnds(std::pair<base::async::Sender<T>, base::async::Receiver<T>> ends)
      : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
  base::async::Sender<T> tx;
  base::async::Receiver<T> rx;
};

enum class Queued { Ok, Closed, Cancelled };

// The hot paths try first and wait (a coroutine of its own) only when they
// must: under load there is usually room, or an item. (Take a co_await's
// result before switching on it: g++ 12 frees the awaited frame too early
// when the co_await is the switch condition.)

// Ok or Closed when `v` was taken or refused at once; nothing when the
// channel is full (`v` is left as it was).
template <class T>
std::optional<Queued> try_queue(base::async::Sender<T>& tx, T& v) {
  switch (tx.try_send(std::move(v))) {
    case base::async::TrySend::Ok:
      return Queued::Ok;
    case base::async::TrySend::Closed:
      return Queued::Closed;
    case base::async::TrySend::Full:
      break;
  }
  return std::nullopt;
}

// Waits for room for `v`. A cancelled wait queues nothing.
template <class T>
boost::asio::awaitable<Queued> wait_queue(base::async::Sender<T>& tx, T v) {
  try {
    co_return co_await tx.send(std::move(v)) ? Queued::Ok : Queued::Closed;
  } catch (const boost::system::system_error&) {
    co_return Queued::Cancelled;
  }
}

// Waits for the next item: nothing inside once the channel is closed, nothing
// at all when the wait was cancelled (a cancelled wait takes no item).
template <class T>
boost::asio::awaitable<std::optional<std::optional<T>>> wait_dequeue(base::async::Receiver<T>& rx) {
  try {
    co_return std::optional<std::optional<T>>(co_await rx.receive());
  } catch (const boost::system::system_error&) {
    co_return std::nullopt;
  }
}

class StackCore : public std::enable_shared_from_this<StackCore> {
 public:
  StackCore(boost::asio::any_io_executor ex, const StackConfig& config,
            std::shared_ptr<Clock> clock);
  ~StackCore();

  // Starts the input and timer tasks on the strand.
  void start();
  // Ends the tasks, closes every channel and fails later calls.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  boost::asio::awaitable<base::Result<void>> input(std::span<const uint8_t> packet);
  boost::asio::awaitable<base::Result<void>> input(base::TransmissionBuffer packet);
  std::optional<base::Result<void>> try_input(base::TransmissionBuffer& packet);
  boost::asio::awaitable<base::Result<void>> deliver_transport(uint8_t proto, base::Ipv4 src,
                                                               base::Ipv4 dst,
                                                               std::span<const uint8_t> payload);
  boost::asio::awaitable<base::Result<size_t>> output_recv(std::span<uint8_t> buf, size_t offset);
  boost::asio::awaitable<base::Result<base::TransmissionBuffer>> output_recv();
  // Queues the packets of one datagram (IP payload = head + body) on the
  // output, fragmenting to the MTU, waiting for room. All of its packets are
  // queued or none: once the first is in, a cancellation no longer stops it.
  boost::asio::awaitable<base::Result<void>> send_datagram(HeaderFields fields,
                                                           std::span<const uint8_t> head,
                                                           std::span<const uint8_t> body);

  // A new channel for the endpoint of kind `slot`; its receiving end.
  base::Result<std::pair<std::shared_ptr<const EndpointSlot>, base::async::Receiver<Delivery>>>
  open_slot(Slot slot);
  // Empties the slot if `mine` still holds it.
  void close_slot(Slot slot, const std::shared_ptr<const EndpointSlot>& mine);

  // ---- TCP (stack_tcp.cpp) ----
  base::Result<std::pair<std::shared_ptr<const ListenerSlot>, AcceptReceiver>> open_listener();
  // Empties the listener slot if `mine` still holds it.
  void close_listener(const std::shared_ptr<const ListenerSlot>& mine);
  // Opens a connection with the given addresses; completes once it is
  // established or has failed.
  boost::asio::awaitable<base::Result<std::shared_ptr<TcpConnOwner>>> connect_tcp(TcpTuple t);
  bool has_tcp(base::Ipv4 src, uint16_t sport, base::Ipv4 dst, uint16_t dport) const {
    return tcp_.contains(TcpKey{src.value(), dst.value(), sport, dport});
  }
  size_t tcp_count() const { return tcp_.size(); }
  size_t tcp_half_open() const { return half_open_.load(std::memory_order_relaxed); }
  // One TCP segment (checksum checked, or not to be checked) from `src` to `dst`.
  void tcp_input(base::Ipv4 src, base::Ipv4 dst, std::span<const uint8_t> segment);
  // Under `e.mu`, after anything touched its connection: queues what the
  // connection sent, hands a connection that completed its handshake to the
  // listener, forgets a closed one and wakes the tasks waiting on it.
  void tcp_settle(const std::shared_ptr<TcpEntry>& e);
  Clock::time_point now() const { return clock_->now(); }

  const StackConfig& config() const { return config_; }
  StackStats& stats() { return stats_; }
  size_t reassembly_pending() const { return reasm_pending_.load(std::memory_order_relaxed); }
  size_t reassembly_memory() const { return reasm_memory_.load(std::memory_order_relaxed); }

 private:
  // The tasks own a share of the core from their creation on.
  static boost::asio::awaitable<void> input_loop(std::shared_ptr<StackCore> self);
  static boost::asio::awaitable<void> timer_loop(std::shared_ptr<StackCore> self);
  // Validates a packet (counting what it drops); its header when it is kept.
  std::optional<InPacket> check_input(std::span<const uint8_t> packet);
  static base::Result<void> input_result(Queued q);
  // The next output packet once one is queued (the wait of `output_recv`).
  boost::asio::awaitable<base::Result<base::TransmissionBuffer>> wait_output();
  base::Result<base::TransmissionBuffer> taken_output(std::optional<base::TransmissionBuffer> pkt);
  void process(InPacket p);
  void deliver(Datagram d);
  void push_to(const EndpointSlot* slot, Delivery&& d);
  void run_timers();
  void run_tcp_timers();
  void close_tcp();
  TcpParams tcp_params() const;
  void send_packet(base::TransmissionBuffer pkt);
  void tcp_table_grew();
  void publish_reassembly_state();
  base::async::Snapshot<EndpointSlot>& slot_ref(Slot slot);
  std::shared_ptr<const EndpointSlot> endpoint_for(uint8_t proto);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const StackConfig config_;
  std::shared_ptr<Clock> clock_;
  StackStats stats_;
  std::atomic<bool> closed_{false};  // read per packet; set with the stop request
  base::async::StopSource stop_;     // tells the tasks to end
  std::optional<base::async::StopCallback> on_stop_;
  std::atomic<uint16_t> next_id_;

  ChannelEnds<InPacket> input_;
  ChannelEnds<base::TransmissionBuffer> output_;
  // Read per packet; written (under slots_mu_) only to open and close.
  std::mutex slots_mu_;
  base::async::Snapshot<EndpointSlot> udp_slot_{nullptr};
  base::async::Snapshot<EndpointSlot> icmp_slot_{nullptr};
  base::async::Snapshot<EndpointSlot> raw_slot_{nullptr};

  TcpTable tcp_;
  const TcpParams tcp_params_;
  std::atomic<size_t> half_open_{0};
  base::async::Snapshot<ListenerSlot> listener_{nullptr};
  std::atomic<bool> tcp_timer_idle_{true};

  // Strand only.
  Reassembler reasm_;
  boost::asio::steady_timer timer_;
  bool timer_idle_ = true;  // armed with no deadline
  std::atomic<size_t> reasm_pending_{0};
  std::atomic<size_t> reasm_memory_{0};
};

}  // namespace netstack::detail
