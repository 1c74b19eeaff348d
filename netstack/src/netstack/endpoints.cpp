// The receive and send operations of the UDP, ICMP and raw endpoints.

#include <cstring>

#include "netstack/checksum.h"
#include "netstack/detail/endpoint_owner.h"
#include "netstack/errors.h"
#include "netstack/icmp_endpoint.h"
#include "netstack/raw_endpoint.h"
#include "netstack/transport.h"
#include "netstack/udp_endpoint.h"

namespace netstack {

namespace asio = boost::asio;
using boost::asio::ip::udp;

namespace {

base::Error invalid(std::string_view text) {
  return base::Error(base::ErrorKind::InvalidInput, std::string(text));
}

// The next delivery, or why none came: the stack closed (an error of kind
// Closed with `closed_text`) or the wait was cancelled. Checks without
// waiting; nothing when the endpoint must wait for a delivery.
std::optional<base::Result<detail::Delivery>> take_delivery(detail::EndpointOwner& owner,
                                                            std::string_view closed_text) {
  auto closed = [&] { return base::Error(base::ErrorKind::Closed, std::string(closed_text)); };
  if (owner.core->closed()) return base::fail(closed());
  auto d = owner.rx.try_receive();
  if (!d) return std::nullopt;
  // What was still queued when the stack closed is dropped with it.
  if (owner.core->closed()) return base::fail(closed());
  return std::move(*d);
}

// The same, waiting.
asio::awaitable<base::Result<detail::Delivery>> wait_delivery(detail::EndpointOwner& owner,
                                                              std::string_view closed_text) {
  auto d = co_await detail::wait_dequeue(owner.rx);
  if (!d) co_return base::fail(detail::cancelled_error());
  if (!*d || owner.core->closed()) {
    co_return base::fail(base::Error(base::ErrorKind::Closed, std::string(closed_text)));
  }
  co_return std::move(**d);
}

// The endpoint's next delivery: at once when one is queued, else waiting.
asio::awaitable<base::Result<detail::Delivery>> next_delivery(detail::EndpointOwner& owner,
                                                              std::string_view closed_text) {
  auto now = take_delivery(owner, closed_text);
  if (now) co_return std::move(*now);
  auto waited = co_await wait_delivery(owner, closed_text);
  co_return waited;
}

// Copies a received message into the caller's buffer; its length.
base::Result<size_t> copy_out(std::span<const uint8_t> message, std::span<uint8_t> buf) {
  if (message.size() > buf.size()) return base::fail(invalid(errors::kBufTooShort));
  std::memcpy(buf.data(), message.data(), message.size());
  return message.size();
}

udp::endpoint to_endpoint(base::Ipv4 ip, uint16_t port) {
  return udp::endpoint(asio::ip::address_v4(ip.value()), port);
}

HeaderFields fields_for(base::Ipv4 src, base::Ipv4 dst, uint8_t proto) {
  HeaderFields f;
  f.src = src;
  f.dst = dst;
  f.proto = proto;
  return f;
}

// The operations own a share of their endpoint (and so of the stack) for
// as long as they run.

// ---- UDP ----

asio::awaitable<base::Result<UdpRecv>> udp_recv(std::shared_ptr<detail::EndpointOwner> owner,
                                                std::span<uint8_t> buf) {
  auto d = co_await next_delivery(*owner, errors::kUnexpectedEof);
  if (!d) co_return base::fail(std::move(d.error()));
  const detail::Delivery& dv = *d;
  auto segment = dv.buf.as_slice();
  if (segment.size() < kUdpHeaderLen) co_return base::fail(invalid(errors::kNotUdp));
  const uint8_t* seg = segment.data();
  auto n = copy_out(segment.subspan(kUdpHeaderLen), buf);
  if (!n) co_return base::fail(std::move(n.error()));
  co_return UdpRecv{*n, to_endpoint(dv.src, read_be16(seg)),
                    to_endpoint(dv.dst, read_be16(seg + 2))};
}

asio::awaitable<base::Result<void>> udp_send(std::shared_ptr<detail::EndpointOwner> owner,
                                             std::span<const uint8_t> payload, udp::endpoint src,
                                             udp::endpoint dst) {
  if (src.port() == 0 || dst.port() == 0) co_return base::fail(invalid(errors::kInvalidPort));
  if (payload.size() > kMaxUdpPayload) co_return base::fail(invalid(errors::kBufTooLong));
  if (!src.address().is_v4() || !dst.address().is_v4()) {
    co_return base::fail(invalid(errors::kAddressError));
  }
  // The UDP length field would allow 65527 bytes, but one IPv4 datagram
  // cannot carry them; sending such a datagram would put bytes past offset
  // 65535 on the wire.
  if (payload.size() + kUdpHeaderLen > kMaxIpv4Payload) {
    co_return base::fail(invalid(errors::kBufTooLong));
  }
  base::Ipv4 s(src.address().to_v4().to_uint());
  base::Ipv4 d(dst.address().to_v4().to_uint());
  const size_t len = kUdpHeaderLen + payload.size();
  uint8_t header[kUdpHeaderLen] = {uint8_t(src.port() >> 8),
                                   uint8_t(src.port()),
                                   uint8_t(dst.port() >> 8),
                                   uint8_t(dst.port()),
                                   uint8_t(len >> 8),
                                   uint8_t(len),
                                   0,
                                   0};
  uint16_t sum = ones_add(ones_add(pseudo_header_sum(s, d, kProtoUdp, uint32_t(len)),
                                   ones_sum({header, kUdpHeaderLen})),
                          ones_sum(payload));
  uint16_t check = uint16_t(~sum);
  if (check == 0) check = 0xFFFF;  // zero would mean "no checksum"
  header[6] = uint8_t(check >> 8);
  header[7] = uint8_t(check);
  co_return co_await owner->core->send_datagram(fields_for(s, d, kProtoUdp),
                                                {header, kUdpHeaderLen}, payload);
}

// ---- ICMP ----

asio::awaitable<base::Result<IcmpRecv>> icmp_recv(std::shared_ptr<detail::EndpointOwner> owner,
                                                  std::span<uint8_t> buf) {
  auto d = co_await next_delivery(*owner, errors::kStackClosed);
  if (!d) co_return base::fail(std::move(d.error()));
  const detail::Delivery& dv = *d;
  auto n = copy_out(dv.buf.as_slice(), buf);
  if (!n) co_return base::fail(std::move(n.error()));
  co_return IcmpRecv{*n, dv.src, dv.dst};
}

asio::awaitable<base::Result<void>> icmp_send(std::shared_ptr<detail::EndpointOwner> owner,
                                              std::span<const uint8_t> message, base::Ipv4 src,
                                              base::Ipv4 dst) {
  if (message.size() > kMaxIpv4Payload) co_return base::fail(invalid(errors::kBufTooLong));
  co_return co_await owner->core->send_datagram(fields_for(src, dst, kProtoIcmp), {}, message);
}

// ---- raw ----

asio::awaitable<base::Result<RawRecv>> raw_recv(std::shared_ptr<detail::EndpointOwner> owner,
                                                std::span<uint8_t> buf) {
  auto d = co_await next_delivery(*owner, errors::kStackClosed);
  if (!d) co_return base::fail(std::move(d.error()));
  const detail::Delivery& dv = *d;
  auto n = copy_out(dv.buf.as_slice(), buf);
  if (!n) co_return base::fail(std::move(n.error()));
  co_return RawRecv{*n, dv.src, dv.dst, dv.proto};
}

asio::awaitable<base::Result<void>> raw_send(std::shared_ptr<detail::EndpointOwner> owner,
                                             std::span<const uint8_t> payload, uint8_t proto,
                                             base::Ipv4 src, base::Ipv4 dst) {
  // Over 65527 bytes is the documented limit; above 65515 no IPv4 datagram
  // with a 20-byte header can hold the payload either.
  if (payload.size() > kMaxUdpPayload || payload.size() > kMaxIpv4Payload) {
    co_return base::fail(invalid(errors::kBufTooLong));
  }
  co_return co_await owner->core->send_datagram(fields_for(src, dst, proto), {}, payload);
}

}  // namespace

asio::awaitable<base::Result<UdpRecv>> UdpEndpoint::recv(std::span<uint8_t> buf) const {
  return udp_recv(owner_, buf);
}
asio::awaitable<base::Result<void>> UdpEndpoint::send_from_to(std::span<const uint8_t> payload,
                                                              const udp::endpoint& src,
                                                              const udp::endpoint& dst) const {
  return udp_send(owner_, payload, src, dst);
}
asio::awaitable<base::Result<IcmpRecv>> IcmpEndpoint::recv(std::span<uint8_t> buf) const {
  return icmp_recv(owner_, buf);
}
asio::awaitable<base::Result<void>> IcmpEndpoint::send(std::span<const uint8_t> message,
                                                       base::Ipv4 src, base::Ipv4 dst) const {
  return icmp_send(owner_, message, src, dst);
}
asio::awaitable<base::Result<RawRecv>> RawEndpoint::recv(std::span<uint8_t> buf) const {
  return raw_recv(owner_, buf);
}
asio::awaitable<base::Result<void>> RawEndpoint::send(std::span<const uint8_t> payload,
                                                      uint8_t proto, base::Ipv4 src,
                                                      base::Ipv4 dst) const {
  return raw_send(owner_, payload, proto, src, dst);
}

}  // namespace netstack
