#include "netstack/detail/stack_core.h"

#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "netstack/datagram_writer.h"
#include "netstack/errors.h"
#include "netstack/transport.h"

namespace netstack::detail {

namespace asio = boost::asio;

namespace {
const base::log::Logger& logger() {
  static const auto log = base::log::get("netstack::detail::stack_core");
  return log;
}

uint16_t random_id() {
  std::random_device rd;
  return uint16_t(rd());
}
}  // namespace

base::Error closed_error() {
  return base::Error(base::ErrorKind::Closed, std::string(errors::kStackClosed));
}

StackCore::StackCore(asio::any_io_executor ex, const StackConfig& config,
                     std::shared_ptr<Clock> clock)
    : strand_(asio::make_strand(ex)),
      config_(config),
      clock_(std::move(clock)),
      pool_(BufferPool::create()),
      next_id_(random_id()),
      input_q_(config.main_queue),
      output_q_(config.output_queue),
      reasm_({config.timings.reassembly_timeout, config.reassembly_memory}, pool_, stats_),
      timer_(strand_) {}

StackCore::~StackCore() = default;

void StackCore::start() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, input_loop(self), asio::detached);
  if (clock_->is_virtual()) {
    std::weak_ptr<StackCore> weak = self;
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
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  input_q_.close();
  output_q_.close();
  for (auto* slot : {&udp_slot_, &icmp_slot_, &raw_slot_}) {
    if (auto q = slot->exchange(nullptr)) q->close();
  }
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

// ---- input ----

asio::awaitable<base::Result<void>> StackCore::input(std::span<const uint8_t> packet) {
  if (closed()) co_return base::fail(closed_error());
  StackStats::bump(stats_.rx_packets);
  auto h = parse_ipv4_header(packet, config_.verify_checksums);
  if (!h) {
    StackStats::bump(h.error() == HeaderError::BadChecksum ? stats_.rx_bad_checksum
                                                           : stats_.rx_bad_header);
    co_return base::Result<void>{};
  }
  InPacket in;
  in.header = *h;
  if (!h->is_fragment()) {
    // Unfragmented packets are checked here, on the caller's thread; fragments
    // once they are whole.
    auto l4 =
        check_transport(h->proto, h->src, h->dst, packet.subspan(h->header_len, h->payload_len()),
                        config_.verify_checksums);
    if (!l4) {
      StackStats::bump(stats_.rx_bad_transport);
      co_return base::Result<void>{};
    }
    in.transport_len = *l4;
  }
  in.buf = pool_->acquire(h->total_len);
  std::memcpy(in.buf.data(), packet.data(), h->total_len);
  if (!co_await input_q_.push(std::move(in))) co_return base::fail(closed_error());
  co_return base::Result<void>{};
}

asio::awaitable<void> StackCore::input_loop(std::shared_ptr<StackCore> self) {
  try {
    while (auto p = co_await self->input_q_.pop()) self->process(std::move(*p));
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_ERROR(logger(), "stack input task failed: {}", e.what());
    self->close();
  }
}

void StackCore::process(InPacket p) {
  const Ipv4Header& h = p.header;
  if (!h.is_fragment()) {
    Datagram d{h.src, h.dst, h.proto, std::move(p.buf), h.header_len, p.transport_len};
    deliver(std::move(d));
    return;
  }
  auto d = reasm_.add(h, std::move(p.buf), h.header_len, clock_->now());
  publish_reassembly_state();
  if (timer_idle_ && reasm_.pending() > 0) timer_.cancel();  // re-arm for the new deadline
  if (!d) return;
  auto l4 = check_transport(d->proto, d->src, d->dst, d->payload(), config_.verify_checksums);
  if (!l4) {
    StackStats::bump(stats_.rx_bad_transport);
    return;
  }
  d->length = *l4;
  deliver(std::move(*d));
}

void StackCore::deliver(Datagram d) {
  Delivery out{std::move(d.buf), d.offset, d.length, d.src, d.dst, d.proto};
  std::shared_ptr<DeliveryQueue> q;
  switch (out.proto) {
    case kProtoUdp:
      q = udp_slot_.load(std::memory_order_acquire);
      break;
    case kProtoIcmp:
      q = icmp_slot_.load(std::memory_order_acquire);
      break;
    case kProtoTcp:
      // TCP is terminated by the stack itself, never handed to the raw socket.
      StackStats::bump(stats_.rx_no_endpoint);
      return;
    default:
      break;
  }
  // What no endpoint of its own protocol serves goes to the raw socket.
  if (!q) q = raw_slot_.load(std::memory_order_acquire);
  push_to(q.get(), std::move(out));
}

void StackCore::push_to(DeliveryQueue* q, Delivery&& d) {
  if (!q) {
    StackStats::bump(stats_.rx_no_endpoint);
    return;
  }
  switch (q->try_push(std::move(d))) {
    case PushResult::Ok:
      StackStats::bump(stats_.rx_delivered);
      break;
    case PushResult::Full:
      StackStats::bump(stats_.rx_queue_full);
      break;
    case PushResult::Closed:
      StackStats::bump(stats_.rx_no_endpoint);
      break;
  }
}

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
  size_t length = payload.size();
  std::shared_ptr<DeliveryQueue> q;
  switch (proto) {
    case kProtoUdp: {
      // The checksum is not verified: it was computed against the original
      // pseudo-header, and the destination may have been rewritten since.
      size_t ulen = read_be16(payload.data() + 4);
      if (ulen < kUdpHeaderLen || ulen > payload.size()) {
        StackStats::bump(stats_.rx_bad_transport);
        co_return base::Result<void>{};
      }
      length = ulen;
      q = udp_slot_.load(std::memory_order_acquire);
      break;
    }
    case kProtoIcmp:
      q = icmp_slot_.load(std::memory_order_acquire);
      break;
    case kProtoTcp:
      StackStats::bump(stats_.rx_no_endpoint);
      co_return base::Result<void>{};
    default:
      break;
  }
  if (!q) q = raw_slot_.load(std::memory_order_acquire);
  if (!q) {
    StackStats::bump(stats_.rx_no_endpoint);
    co_return base::Result<void>{};
  }
  Delivery d{pool_->acquire(length), 0, length, src, dst, proto};
  std::memcpy(d.buf.data(), payload.data(), length);
  if (co_await q->push(std::move(d))) {
    StackStats::bump(stats_.rx_delivered);
  } else {
    // A closed endpoint drops the payload; a closed stack refuses it.
    if (closed()) co_return base::fail(closed_error());
    StackStats::bump(stats_.rx_no_endpoint);
  }
  co_return base::Result<void>{};
}

// ---- output ----

asio::awaitable<base::Result<void>> StackCore::send_datagram(HeaderFields fields,
                                                             std::span<const uint8_t> head,
                                                             std::span<const uint8_t> body) {
  if (closed()) co_return base::fail(closed_error());
  fields.id = next_id_.fetch_add(1, std::memory_order_relaxed);
  DatagramWriter writer(*pool_, fields, head, body, config_.mtu);
  if (writer.fragmented()) StackStats::bump(stats_.tx_fragmented);
  while (auto pkt = writer.next()) {
    if (!co_await output_q_.push(std::move(*pkt))) {
      StackStats::bump(stats_.tx_dropped);
      co_return base::fail(closed_error());
    }
    StackStats::bump(stats_.tx_packets);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<size_t>> StackCore::output_recv(std::span<uint8_t> buf,
                                                             size_t offset) {
  auto pkt = co_await output_q_.pop();
  if (!pkt) co_return base::fail(closed_error());
  if (offset > buf.size() || buf.size() - offset < pkt->size()) {
    co_return base::fail(base::ErrorKind::InvalidInput, std::string(errors::kBufTooShort));
  }
  std::memcpy(buf.data() + offset, pkt->data(), pkt->size());
  co_return pkt->size();
}

// ---- endpoints ----

std::atomic<std::shared_ptr<DeliveryQueue>>& StackCore::slot_ref(Slot slot) {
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

base::Result<std::shared_ptr<DeliveryQueue>> StackCore::open_slot(Slot slot) {
  if (closed()) return base::fail(closed_error());
  size_t cap = slot == Slot::Udp    ? config_.udp_queue
               : slot == Slot::Icmp ? config_.icmp_queue
                                    : config_.raw_queue;
  auto q = std::make_shared<DeliveryQueue>(cap);
  std::shared_ptr<DeliveryQueue> empty;
  if (!slot_ref(slot).compare_exchange_strong(empty, q)) {
    return base::fail(base::ErrorKind::InvalidInput, std::string(errors::kEndpointInUse));
  }
  // A close that raced with the open must not leave a live endpoint behind.
  if (closed()) {
    close_slot(slot, q);
    return base::fail(closed_error());
  }
  return q;
}

void StackCore::close_slot(Slot slot, const std::shared_ptr<DeliveryQueue>& queue) {
  auto expected = queue;
  slot_ref(slot).compare_exchange_strong(expected, nullptr);
  queue->close();
}

// ---- timers ----

asio::awaitable<void> StackCore::timer_loop(std::shared_ptr<StackCore> self) {
  while (!self->closed()) {
    auto deadline = self->reasm_.next_deadline();
    self->timer_idle_ = !deadline;
    if (deadline) {
      self->timer_.expires_after(*deadline - self->clock_->now());
    } else {
      self->timer_.expires_at(asio::steady_timer::time_point::max());
    }
    co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    self->run_timers();
  }
}

void StackCore::run_timers() {
  if (closed()) return;
  reasm_.expire(clock_->now());
  publish_reassembly_state();
}

void StackCore::publish_reassembly_state() {
  reasm_pending_.store(reasm_.pending(), std::memory_order_relaxed);
  reasm_memory_.store(reasm_.memory(), std::memory_order_relaxed);
}

}  // namespace netstack::detail
