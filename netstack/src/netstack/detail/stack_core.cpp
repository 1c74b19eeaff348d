/*
 * Runs the shared core of the stack. The input overloads check headers on the caller's thread and
 * queue packets. input_loop then takes them one at a time on the strand, reassembles fragments and
 * hands each datagram to TCP or to the UDP, ICMP or raw endpoint slot. send_datagram splits
 * outgoing datagrams into the output queue, which output_recv drains. Timers run either from
 * timer_loop on a real timer or from the virtual clock's advance callbacks. start() must follow
 * construction under a shared_ptr, because it calls shared_from_this; close() shuts the queues and
 * slots once.
 */
#include "netstack/detail/stack_core.h"

#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "netstack/datagram_writer.h"
#include "netstack/errors.h"
#include "netstack/transport.h"

namespace netstack::detail {

namespace asio = boost::asio;

namespace {
// How often the TCP timers are checked while connections exist: well below
// the delayed-ACK time and the smallest RTO.
constexpr auto kTcpTick = std::chrono::milliseconds(10);

const base::log::Logger& logger() {
  static const auto log = base::log::get("netstack::detail::stack_core");
  return log;
}

// Only the low 16 bits of the device's output are kept, as the random starting point of the
// identification counter.
uint16_t random_id() {
  std::random_device rd;
  return uint16_t(rd());
}

// The wait of a packet that must go out whatever its sender does meanwhile.
asio::awaitable<bool> send_committed(base::async::Sender<base::TransmissionBuffer> tx,
                                     base::TransmissionBuffer pkt) {
  // The spawned task gets its own copy of the sender and owns the packet, so it does not rely on
  // the frame of the coroutine that spawned it.
  co_return co_await tx.send(std::move(pkt));
}
}  // namespace

base::Error closed_error() {
  return base::Error(base::ErrorKind::Closed, std::string(errors::kStackClosed));
}

base::Error cancelled_error() {
  // A cancelled wait reports the same code Asio gives an aborted operation.
  return base::Error::from_code(asio::error::make_error_code(asio::error::operation_aborted));
}

// The timer is bound to the strand, so its completions run where process and run_timers run. The
// reassembler is given the timeout and memory limit and counts into stats_.
StackCore::StackCore(asio::any_io_executor ex, const StackConfig& config,
                     std::shared_ptr<Clock> clock)
    : strand_(asio::make_strand(ex)),
      config_(config),
      clock_(std::move(clock)),
      next_id_(random_id()),
      input_(base::async::channel<InPacket>(config.main_queue)),
      output_(base::async::channel<base::TransmissionBuffer>(config.output_queue)),
      tcp_params_(tcp_params()),
      reasm_({config.timings.reassembly_timeout, config.reassembly_memory}, stats_),
      timer_(strand_) {}

StackCore::~StackCore() = default;

void StackCore::start() {
  auto self = shared_from_this();
  std::weak_ptr<StackCore> weak = self;
  // The stop callback holds only a weak pointer, so it does not keep the core alive. It posts the
  // cancel so that timer_ is touched on the strand alone, and the cancel wakes timer_loop so it
  // can see the stop.
  on_stop_.emplace(stop_.token(), [weak] {
    if (auto core = weak.lock()) {
      asio::post(core->strand_, [core] { core->timer_.cancel(); });
    }
  });
  asio::co_spawn(strand_, input_loop(self), asio::detached);
  // A virtual clock arms no real timer. Each advance posts run_timers to the strand instead, and
  // the subscription lapses once the core is gone.
  if (clock_->is_virtual()) {
    clock_->on_advance(weak, [weak] {
      if (auto core = weak.lock()) {
        asio::post(core->strand_, [core] { core->run_timers(); });
      }
    });
  } else {
    asio::co_spawn(strand_, timer_loop(self), asio::detached);
  }
}

void StackCore::close() {
  // The exchange lets only the first caller shut things down; later calls return at once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Whatever is still queued has no reader left that could want it; the
  // operations check `closed` before taking an item.
  input_.tx.close();
  output_.tx.close();
  {
    std::lock_guard g(slots_mu_);
    for (auto* slot : {&udp_slot_, &icmp_slot_, &raw_slot_}) {
      // Closing each sender wakes a reader that waits on it. Emptying the slot makes later
      // deliveries count as having no endpoint.
      if (auto s = slot->load()) s->tx.close();
      slot->store(nullptr);
    }
  }
  close_tcp();
  // The stop request comes last; through the callback set in start it cancels the timer.
  stop_.request_stop();
}

// ---- input ----

std::optional<InPacket> StackCore::check_input(std::span<const uint8_t> packet) {
  // Each packet is counted. A bad IP header, or bad transport data in a whole datagram, is counted
  // by reason and yields nothing, which callers treat as a silent drop.
  StackStats::bump(stats_.rx_packets);
  auto h = parse_ipv4_header(packet, config_.verify_checksums);
  if (!h) {
    StackStats::bump(h.error() == HeaderError::BadChecksum ? stats_.rx_bad_checksum
                                                           : stats_.rx_bad_header);
    return std::nullopt;
  }
  // The buffer is filled in by the caller. transport_len stays 0 for fragments until reassembly.
  InPacket in{base::TransmissionBuffer(0), *h, 0};
  if (!h->is_fragment()) {
    // Unfragmented packets are checked here, on the caller's thread; fragments
    // once they are whole.
    auto l4 =
        check_transport(h->proto, h->src, h->dst, packet.subspan(h->header_len, h->payload_len()),
                        config_.verify_checksums);
    if (!l4) {
      StackStats::bump(stats_.rx_bad_transport);
      return std::nullopt;
    }
    in.transport_len = *l4;
  }
  return in;
}

asio::awaitable<base::Result<void>> StackCore::input(std::span<const uint8_t> packet) {
  if (closed()) co_return base::fail(closed_error());
  auto in = check_input(packet);
  // A dropped packet still returns success; only a closed stack or a cancelled wait fails.
  if (!in) co_return base::Result<void>{};
  const size_t len = in->header.total_len;
  // Only total_len bytes are copied, so link padding after the IP datagram is left out.
  in->buf = base::TransmissionBuffer::for_overwrite(len, 0, len);
  std::memcpy(in->buf.as_mut_slice().data(), packet.data(), len);
  // An empty result means the queue was full, and only then does the call wait for room.
  auto q = try_queue(input_.tx, *in);
  if (!q) q = co_await wait_queue(input_.tx, std::move(*in));
  co_return input_result(*q);
}

asio::awaitable<base::Result<void>> StackCore::input(base::TransmissionBuffer packet) {
  if (closed()) co_return base::fail(closed_error());
  auto in = check_input(packet.as_slice());
  if (!in) co_return base::Result<void>{};
  (void)packet.set_len(in->header.total_len);  // drops link padding; never longer than the data
  in->buf = std::move(packet);
  auto q = try_queue(input_.tx, *in);
  if (!q) q = co_await wait_queue(input_.tx, std::move(*in));
  co_return input_result(*q);
}

// A variant that never waits. nullopt means the queue was full, and the packet comes back in
// `packet`, already trimmed to total_len.
std::optional<base::Result<void>> StackCore::try_input(base::TransmissionBuffer& packet) {
  if (closed()) return base::fail(closed_error());
  auto in = check_input(packet.as_slice());
  if (!in) return base::Result<void>{};
  (void)packet.set_len(in->header.total_len);
  in->buf = std::move(packet);
  auto q = try_queue(input_.tx, *in);
  if (!q) {
    packet = std::move(in->buf);  // full: the caller keeps it
    return std::nullopt;
  }
  return input_result(*q);
}

base::Result<void> StackCore::input_result(Queued q) {
  switch (q) {
    case Queued::Ok:
      return {};
    case Queued::Cancelled:
      return base::fail(cancelled_error());
    case Queued::Closed:
      break;
  }
  return base::fail(closed_error());
}

// Runs on the strand for the stack's whole life, so process and the reassembler never run at the
// same time. A cancelled wait (outer empty) or a closed channel (inner empty) ends the loop, and
// an exception closes the stack.
asio::awaitable<void> StackCore::input_loop(std::shared_ptr<StackCore> self) {
  try {
    while (!self->closed()) {
      auto p = self->input_.rx.try_receive();
      if (!p) {
        // Nobody cancels this task; the channel closes with the stack.
        auto waited = co_await wait_dequeue(self->input_.rx);
        if (!waited || !*waited) break;
        p = std::move(*waited);
      }
      // Checked again after the wait, so a packet taken just as the stack closes is dropped.
      if (self->closed()) break;
      self->process(std::move(*p));
    }
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_ERROR(logger(), "stack input task failed: {}", e.what());
    self->close();
  }
}

void StackCore::process(InPacket p) {
  const Ipv4Header& h = p.header;
  if (!h.is_fragment()) {
    // The datagram stays in the buffer it arrived in; only its window moves.
    (void)p.buf.advance_head(h.header_len);
    (void)p.buf.set_len(p.transport_len);
    deliver(Datagram{h.src, h.dst, h.proto, std::move(p.buf)});
    return;
  }
  // The reassembler takes the fragment's buffer and returns a whole datagram only once its last
  // missing piece has arrived.
  auto d = reasm_.add(h, std::move(p.buf), h.header_len, clock_->now());
  publish_reassembly_state();
  // A timer that waits with no deadline is woken, so timer_loop recomputes a deadline that
  // includes this reassembly timeout.
  if (timer_idle_ && reasm_.pending() > 0) timer_.cancel();  // re-arm for the new deadline
  if (!d) return;
  // Reassembled datagrams get the transport check here, which check_input skipped for fragments.
  auto l4 = check_transport(d->proto, d->src, d->dst, d->payload(), config_.verify_checksums);
  if (!l4) {
    StackStats::bump(stats_.rx_bad_transport);
    return;
  }
  (void)d->buf.set_len(*l4);
  deliver(std::move(*d));
}

std::shared_ptr<const EndpointSlot> StackCore::endpoint_for(uint8_t proto) {
  std::shared_ptr<const EndpointSlot> s;
  if (proto == kProtoUdp) {
    s = udp_slot_.load();
  } else if (proto == kProtoIcmp) {
    s = icmp_slot_.load();
  }
  // What no endpoint of its own protocol serves goes to the raw socket.
  if (!s) s = raw_slot_.load();
  return s;
}

void StackCore::deliver(Datagram d) {
  if (d.proto == kProtoTcp) {
    // TCP is terminated by the stack itself, never handed to the raw socket.
    tcp_input(d.src, d.dst, d.buf.as_slice());
    return;
  }
  auto slot = endpoint_for(d.proto);
  push_to(slot.get(), Delivery{std::move(d.buf), d.src, d.dst, d.proto});
}

// The strand must not block, so a full endpoint queue drops the packet and only counts it.
void StackCore::push_to(const EndpointSlot* slot, Delivery&& d) {
  if (!slot) {
    StackStats::bump(stats_.rx_no_endpoint);
    return;
  }
  switch (slot->tx.try_send(std::move(d))) {
    case base::async::TrySend::Ok:
      StackStats::bump(stats_.rx_delivered);
      break;
    case base::async::TrySend::Full:
      StackStats::bump(stats_.rx_queue_full);
      break;
    case base::async::TrySend::Closed:
      StackStats::bump(stats_.rx_no_endpoint);
      break;
  }
}

// Takes a transport payload that has no IP header. Unlike process, it waits for room in the
// endpoint queue, so a full queue delays the caller instead of losing the packet.
asio::awaitable<base::Result<void>> StackCore::deliver_transport(uint8_t proto, base::Ipv4 src,
                                                                 base::Ipv4 dst,
                                                                 std::span<const uint8_t> payload) {
  if (closed()) co_return base::fail(closed_error());
  if (proto == kProtoUdp && payload.size() < kUdpHeaderLen) {
    co_return base::fail(base::ErrorKind::InvalidData, std::string(errors::kShortUdp));
  }
  if (proto == kProtoTcp && payload.size() < kTcpHeaderLen) {
    co_return base::fail(base::ErrorKind::InvalidData, std::string(errors::kShortTcp));
  }
  if (proto == kProtoTcp) {
    // The connection table is safe from any thread; the checksum is not
    // verified, as for UDP below.
    tcp_input(src, dst, payload);
    co_return base::Result<void>{};
  }
  size_t length = payload.size();
  if (proto == kProtoUdp) {
    // The checksum is not verified: it was computed against the original
    // pseudo-header, and the destination may have been rewritten since.
    size_t ulen = read_be16(payload.data() + 4);
    if (ulen < kUdpHeaderLen || ulen > payload.size()) {
      StackStats::bump(stats_.rx_bad_transport);
      co_return base::Result<void>{};
    }
    length = ulen;
  }
  auto slot = endpoint_for(proto);
  if (!slot) {
    StackStats::bump(stats_.rx_no_endpoint);
    co_return base::Result<void>{};
  }
  // The payload is only borrowed, so it is copied into a buffer of its own before any wait.
  Delivery d{base::TransmissionBuffer::for_overwrite(length, 0, length), src, dst, proto};
  if (length) std::memcpy(d.buf.as_mut_slice().data(), payload.data(), length);
  auto q = try_queue(slot->tx, d);
  if (!q) q = co_await wait_queue(slot->tx, std::move(d));
  switch (*q) {
    case Queued::Ok:
      StackStats::bump(stats_.rx_delivered);
      break;
    case Queued::Cancelled:
      co_return base::fail(cancelled_error());
    case Queued::Closed:
      // A closed endpoint drops the payload; a closed stack refuses it.
      if (closed()) co_return base::fail(closed_error());
      StackStats::bump(stats_.rx_no_endpoint);
      break;
  }
  co_return base::Result<void>{};
}

// ---- output ----

asio::awaitable<base::Result<void>> StackCore::send_datagram(HeaderFields fields,
                                                             std::span<const uint8_t> head,
                                                             std::span<const uint8_t> body) {
  if (closed()) co_return base::fail(closed_error());
  // Every fragment of this datagram carries the same identification.
  fields.id = next_id_.fetch_add(1, std::memory_order_relaxed);
  DatagramWriter writer(fields, head, body, config_.mtu);
  // next() always yields a first packet, even for an empty payload: done_ starts out false.
  auto first = writer.next();
  auto q = try_queue(output_.tx, *first);
  // Up to this point a cancelled or closed queue fails cleanly, with nothing of the datagram sent.
  if (!q) q = co_await wait_queue(output_.tx, std::move(*first));
  switch (*q) {
    case Queued::Ok:
      break;
    case Queued::Cancelled:
      co_return base::fail(cancelled_error());
    case Queued::Closed:
      StackStats::bump(stats_.tx_dropped);
      co_return base::fail(closed_error());
  }
  StackStats::bump(stats_.tx_packets);
  if (!writer.fragmented()) co_return base::Result<void>{};
  StackStats::bump(stats_.tx_fragmented);

  // The first fragment is out: stopping now would leave half a datagram in
  // the queue, which the receiver can only time out. The rest goes out even
  // when the caller is cancelled meanwhile; a wait for room runs as a task of
  // its own that the caller's cancellation does not reach.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool ok = true;
  while (auto pkt = writer.next()) {
    auto sent = output_.tx.try_send(std::move(*pkt));
    if (sent == base::async::TrySend::Full) {
      try {
        // The wait for room runs in a coroutine of its own. Its completion is bound to an empty
        // cancellation slot, so the caller's cancellation cannot reach it.
        ok = co_await asio::co_spawn(
            co_await asio::this_coro::executor, send_committed(output_.tx, std::move(*pkt)),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      } catch (const boost::system::system_error&) {
        ok = false;
      }
    } else {
      // A closed queue ends the loop and the call fails as closed.
      ok = sent == base::async::TrySend::Ok;
    }
    if (!ok) break;
    StackStats::bump(stats_.tx_packets);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (!ok) {
    StackStats::bump(stats_.tx_dropped);
    co_return base::fail(closed_error());
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<base::TransmissionBuffer>> StackCore::wait_output() {
  auto waited = co_await wait_dequeue(output_.rx);
  // An empty outer result means the wait was cancelled; an empty inner one means the channel
  // closed.
  if (!waited) co_return base::fail(cancelled_error());
  co_return taken_output(std::move(*waited));
}

base::Result<base::TransmissionBuffer> StackCore::taken_output(
    std::optional<base::TransmissionBuffer> pkt) {
  // What was still queued when the stack closed is dropped with it.
  if (!pkt || closed()) return base::fail(closed_error());
  return std::move(*pkt);
}

asio::awaitable<base::Result<base::TransmissionBuffer>> StackCore::output_recv() {
  if (closed()) co_return base::fail(closed_error());
  if (auto pkt = output_.rx.try_receive()) co_return taken_output(std::move(pkt));
  co_return co_await wait_output();
}

// The packet is already taken from the queue when its size is checked against buf.
asio::awaitable<base::Result<size_t>> StackCore::output_recv(std::span<uint8_t> buf,
                                                             size_t offset) {
  if (closed()) co_return base::fail(closed_error());
  std::optional<base::Result<base::TransmissionBuffer>> pkt;
  if (auto queued = output_.rx.try_receive()) {
    pkt.emplace(taken_output(std::move(queued)));
  } else {
    auto waited = co_await wait_output();
    pkt.emplace(std::move(waited));
  }
  if (!*pkt) co_return base::fail(std::move(pkt->error()));
  const size_t len = (*pkt)->len();
  // The offset is checked first, so the subtraction cannot wrap. For example, a 1500-byte buffer
  // at offset 100 takes packets of up to 1400 bytes.
  if (offset > buf.size() || buf.size() - offset < len) {
    StackStats::bump(stats_.tx_buf_too_short);
    co_return base::fail(base::ErrorKind::InvalidInput, std::string(errors::kBufTooShort));
  }
  std::memcpy(buf.data() + offset, (*pkt)->as_slice().data(), len);
  co_return len;
}

// ---- endpoints ----

base::async::Snapshot<EndpointSlot>& StackCore::slot_ref(Slot slot) {
  // Any value other than Udp or Icmp selects the raw slot.
  switch (slot) {
    case Slot::Udp:
      return udp_slot_;
    case Slot::Icmp:
      return icmp_slot_;
    case Slot::Raw:
      break;
  }
  return raw_slot_;
}

base::Result<std::pair<std::shared_ptr<const EndpointSlot>, base::async::Receiver<Delivery>>>
StackCore::open_slot(Slot slot) {
  size_t cap = slot == Slot::Udp    ? config_.udp_queue
               : slot == Slot::Icmp ? config_.icmp_queue
                                    : config_.raw_queue;
  // Under the lock a close either sees the new slot or happened before.
  std::lock_guard g(slots_mu_);
  if (closed()) return base::fail(closed_error());
  auto& ref = slot_ref(slot);
  // Each slot has one endpoint at a time; a second open fails until the holder's close_slot clears
  // it.
  if (ref.load()) {
    return base::fail(base::ErrorKind::InvalidInput, std::string(errors::kEndpointInUse));
  }
  auto [tx, rx] = base::async::channel<Delivery>(cap);
  auto s = std::make_shared<const EndpointSlot>(EndpointSlot{std::move(tx)});
  // The published pointer goes back to the caller so that close_slot can later recognise its own
  // slot.
  ref.store(s);
  return std::pair{std::move(s), std::move(rx)};
}

void StackCore::close_slot(Slot slot, const std::shared_ptr<const EndpointSlot>& mine) {
  std::lock_guard g(slots_mu_);
  auto& ref = slot_ref(slot);
  // The slot is cleared only while it still holds this endpoint's publication, so a late close
  // cannot remove a newer endpoint.
  if (ref.load() == mine) ref.store(nullptr);
}

// ---- timers ----

void StackCore::tcp_table_grew() {
  // With a virtual clock the timers run on each advance, so there is no wait to wake.
  if (clock_->is_virtual()) return;
  // Only the call that finds the loop idle posts a cancel, so a burst of new connections wakes it
  // once.
  if (tcp_timer_idle_.exchange(false)) {
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }
}

asio::awaitable<void> StackCore::timer_loop(std::shared_ptr<StackCore> self) {
  auto stop = self->stop_.token();
  while (!stop.stop_requested()) {
    auto deadline = self->reasm_.next_deadline();
    // TCP timers are checked every tick while connections exist; a first
    // connection wakes an idle wait (`tcp_table_grew`).
    self->tcp_timer_idle_.store(true, std::memory_order_seq_cst);
    if (self->tcp_.size() > 0) {
      self->tcp_timer_idle_.store(false, std::memory_order_seq_cst);
      auto tick = self->clock_->now() + kTcpTick;
      if (!deadline || tick < *deadline) deadline = tick;
    }
    // Tells process whether a new reassembly deadline must wake the timer.
    self->timer_idle_ = !deadline;
    if (deadline) {
      // The deadline is in clock_ time, so the timer is armed with the time left until it.
      self->timer_.expires_after(*deadline - self->clock_->now());
    } else {
      // With nothing to time, the wait lasts until a cancel from process, tcp_table_grew or the
      // stop callback.
      self->timer_.expires_at(asio::steady_timer::time_point::max());
    }
    // as_tuple returns a cancelled wait as an error code instead of throwing, so the loop runs the
    // timers and recomputes the deadline.
    co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    self->run_timers();
  }
}

// Reassembly expiry and TCP timers both run here, on the strand, whether the trigger is the timer
// or a virtual advance.
void StackCore::run_timers() {
  if (closed()) return;
  reasm_.expire(clock_->now());
  publish_reassembly_state();
  run_tcp_timers();
}

void StackCore::publish_reassembly_state() {
  // The counts are copied into atomics so that other threads can read them without touching the
  // reassembler.
  reasm_pending_.store(reasm_.pending(), std::memory_order_relaxed);
  reasm_memory_.store(reasm_.memory(), std::memory_order_relaxed);
}

}  // namespace netstack::detail
