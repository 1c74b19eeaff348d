/*
 * Lets a test act as a node of the test server by hand, over the project's own client transport
 * and codecs. The constructor only fixes the target (listener port, protocol and pinned
 * fingerprint); `connect` opens the link, `register_node` sends the bare registration and reads
 * its single answer, and then `send`, `recv` and `recv_type` move overlay frames. The blocking
 * methods hand the coroutine forms to the `IoRunner` and wait for each result, so the link is only
 * touched on the runner's executor.
 */
#include "support/test_server/raw_client.h"

// g++ 12 takes the sized delete of Asio's coroutine frames for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "base/socket_addr.h"
#include "qel_core/context/cert_mode.h"

namespace qel_test {

namespace tr = qel_core::tunnel_core::server::transport;
using qel_core::protocol::MsgType;

// Lays out the 16-byte overlay header: the type with its top bit set in byte 0, the ttl byte in
// byte 1, the flags in byte 2, source at 8 and destination at 12, with bytes 3 to 7 left zero. The
// payload follows from byte 16.
std::vector<uint8_t> overlay(MsgType type, uint8_t ttl_byte, uint8_t flags, base::Ipv4 src,
                             base::Ipv4 dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(16 + payload.size());
  out[0] = uint8_t(type) | 0x80;
  out[1] = ttl_byte;
  out[2] = flags;
  src.write_bytes(&out[8]);
  dst.write_bytes(&out[12]);
  std::copy(payload.begin(), payload.end(), out.begin() + 16);
  return out;
}

namespace {

// Ones'-complement sum of big-endian 16-bit words, with an odd last byte taken as a high byte and
// carries folded back. For example, words 0xFFFF and 0x0001 sum to 0x10000, which folds to 0x0001,
// so the result is 0xFFFE.
uint16_t sum16(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

// 36 bytes: a 20-byte IPv4 header (0x45 is version 4 with five header words, total length 36, TTL
// 64, protocol 1 for ICMP), an 8-byte ICMP echo header (type 8) and 8 data bytes that hold their
// own offsets 28 to 35. The IP checksum covers only the header, and the ICMP checksum covers the
// last 16 bytes.
std::vector<uint8_t> icmp_echo_request(base::Ipv4 src, base::Ipv4 dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> p(20 + 8 + 8, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  src.write_bytes(&p[12]);
  dst.write_bytes(&p[16]);
  const uint16_t h = sum16({p.data(), 20});
  p[10] = uint8_t(h >> 8);
  p[11] = uint8_t(h);
  p[20] = 8;
  p[24] = uint8_t(id >> 8);
  p[25] = uint8_t(id);
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  for (size_t i = 28; i < p.size(); ++i) p[i] = uint8_t(i);
  const uint16_t c = sum16({p.data() + 20, p.size() - 20});
  p[22] = uint8_t(c >> 8);
  p[23] = uint8_t(c);
  return p;
}

// `LinkKind::TlsTcp` and any other kind fall through to TLS over TCP. A port getter returns 0 when
// that listener is not running, so the later connect fails rather than reaching another listener.
RawClient::RawClient(test_support::IoRunner& runner, const TestServer& server, LinkKind kind,
                     const test_support::TestCert* cert)
    : runner_(runner) {
  using qel_core::context::ProtocolType;
  target_.protocol_type = kind == LinkKind::Wss    ? ProtocolType::Wss
                          : kind == LinkKind::Quic ? ProtocolType::Quic
                                                   : ProtocolType::TlsTcp;
  const uint16_t port = kind == LinkKind::Wss    ? server.wss_port()
                        : kind == LinkKind::Quic ? server.quic_port()
                                                 : server.tls_tcp_port();
  target_.server_addr = base::SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  target_.server_domain = "localhost";
  // Pins by SHA-256 fingerprint, so a mismatching `cert` makes the connect fail.
  target_.cert_mode =
      qel_core::context::CertMode::finger((cert ? *cert : server.cert()).fingerprint);
}

// `close` goes through the runner, so the runner must still be running when a client is destroyed.
RawClient::~RawClient() { close(); }

// Sets no virtual IP, so the server picks the address; the instance token is 32 bytes of 7.
qel_core::protocol::RegistrationInputs RawClient::inputs(const std::string& network_code,
                                                         const std::string& device_id) {
  qel_core::protocol::RegistrationInputs in;
  in.network_code = network_code;
  in.device_id = device_id;
  in.device_name = "node " + device_id;
  in.no_virtual_ip = true;
  in.instance_token.assign(32, 7);
  return in;
}

boost::asio::awaitable<base::Result<void>> RawClient::async_connect() {
  co_return co_await tr::connect_with_timeout(10s, slot_, target_);
}

// Reads exactly one frame after sending, with a 10 s limit. `ip_` and `gateway_` change only on a
// `Reg` answer. Other answers and decode errors are returned as they are, leaving both values
// unchanged.
boost::asio::awaitable<base::Result<qel_core::protocol::ResponseKind>> RawClient::async_register(
    qel_core::protocol::RegistrationInputs in) {
  auto req = qel_core::protocol::make_registration(
      qel_core::protocol::build_registration_request(in, 0, qel::control::Normal));
  auto message = tr::OutgoingMessage::from_vector(qel_core::protocol::encode_control_request(req));
  auto sent = co_await slot_.send(std::move(message));
  if (!sent) co_return base::fail(std::move(sent.error()));
  auto frame = co_await tr::recv_with_timeout(10s, slot_);
  if (!frame) co_return base::fail(std::move(frame.error()));
  auto kind = qel_core::protocol::decode_response_message(frame->as_slice());
  if (kind) {
    if (auto* reg = kind->get<qel_core::protocol::ResponseKind::Reg>()) {
      ip_ = reg->ip;
      gateway_ = reg->gateway;
    }
  }
  co_return kind;
}

boost::asio::awaitable<base::Result<void>> RawClient::async_send(std::vector<uint8_t> frame) {
  auto message = tr::OutgoingMessage::from_vector(frame);
  co_return co_await slot_.send(std::move(message));
}

boost::asio::awaitable<base::Result<std::vector<uint8_t>>> RawClient::async_recv(
    std::chrono::milliseconds wait) {
  auto frame = co_await tr::recv_with_timeout(wait, slot_);
  if (!frame) co_return base::fail(std::move(frame.error()));
  const auto bytes = frame->as_slice();
  co_return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// `run` waits for the coroutine, so capturing locals by reference is enough.
base::Result<void> RawClient::connect() {
  return runner_.run([&] { return async_connect(); });
}

base::Result<qel_core::protocol::ResponseKind> RawClient::register_node(
    const qel_core::protocol::RegistrationInputs& in) {
  // The runner's future needs a default-constructible result.
  auto r = runner_.run(
      [&]()
          -> boost::asio::awaitable<std::optional<base::Result<qel_core::protocol::ResponseKind>>> {
        co_return co_await async_register(in);
      });
  return std::move(*r);
}

base::Result<void> RawClient::send(std::vector<uint8_t> frame) {
  return runner_.run([&] { return async_send(std::move(frame)); });
}

base::Result<std::vector<uint8_t>> RawClient::recv(std::chrono::milliseconds wait) {
  return runner_.run([&] { return async_recv(wait); });
}

// The deadline is fixed once, and each `recv` gets only the time still left. For example, with a
// 10 s wait and a non-matching frame after 3 s, the next `recv` gets about 7000 ms. Frames shorter
// than 16 bytes or of another type are dropped. Any `recv` error, including its own timeout, ends
// the loop.
base::Result<std::vector<uint8_t>> RawClient::recv_type(MsgType type,
                                                        std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // `duration_cast` truncates, so less than 1 ms left already counts as a timeout.
    if (left.count() <= 0) return base::fail(base::ErrorKind::TimedOut, "timeout");
    auto f = recv(left);
    if (!f) return f;
    if (f->size() >= 16 && (f->at(0) & 0x7F) == uint8_t(type)) return f;
  }
}

void RawClient::close() {
  // The connection belongs to the runner's executor: release it there.
  runner_.run([&]() -> boost::asio::awaitable<void> {
    slot_.close();
    co_return;
  });
}

}  // namespace qel_test
