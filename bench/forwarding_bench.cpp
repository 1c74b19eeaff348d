// Forwarding stages on one core, 1400-byte IPv4 packets, next to the bare
// EVP sealing and opening of the same bytes, so forwarding-ratios.sh can
// print the ratios.
//
//   outbound: a packet copied into a device buffer, then send_device_packet
//             (route decision, compression off, seal) into a server send
//             queue that the bench drains; raw: the same copy and EVP seal.
//   inbound:  a sealed packet copied into a receive buffer, then
//             receive_packet (TTL rule, open, delivery into the device
//             channel, which the bench drains); raw: the copy and EVP open.
//   batch:    the device worker's flow from a read batch of 64 packets to
//             the socket: classify, route, seal, and one sendmmsg (with
//             UDP_SEGMENT) on a real loopback UDP socket towards a sink that
//             never reads (the kernel drops there, after the send).
//   allocations: heap allocations per packet inside our stages (counted by
//             the replaced global operator new below; the drains are not
//             counted). Asio coroutine frames are allocated, so a stage that
//             runs one per packet shows here too.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qel_core/core/core_context.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/enhanced_tunnel/outbound/flow.h"
#include "qel_core/tunnel_core/outbound/device_send.h"
#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/outbound/server_path.h"
#include "qel_core/tunnel_core/server/server_side.h"

#include "support/allocation_counter.h"

namespace {

namespace asio = boost::asio;
using base::Ipv4;
using qel_core::crypto::PacketCipher;
using qel_core::protocol::NetPacket;
namespace outbound = qel_core::tunnel_core::outbound;
namespace server = qel_core::tunnel_core::server;
namespace et = qel_core::enhanced_tunnel;

constexpr size_t kIpLen = 1400;
constexpr size_t kDrainEvery = 512;  // packets queued before the bench drains the queue
// kA is the source and kB the destination of every packet; kB is the address the one server lists
// and the only one OnePeer routes.
const Ipv4 kA(10, 26, 0, 2), kB(10, 26, 0, 3);
// Both nets are /24 around their node's address; the outbound stages are given kNetA as the local
// net, receive_packet kNetB.
const auto kNetA = qel_core::protocol::VirtualNetInfo::make(kA, 24);
const auto kNetB = qel_core::protocol::VirtualNetInfo::make(kB, 24);

// Builds one 1400-byte IPv4 UDP packet from A to B: a byte pattern, then the header fields the
// stages read written over it.
std::vector<uint8_t> ip_packet() {
  std::vector<uint8_t> p(kIpLen);
  // The pattern is i*31+7 cut to a byte, e.g. byte 1 is 38 and byte 10 is 61 (317 mod 256).
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 31 + 7);
  // 0x45 is version 4 with a 20-byte header; 1400 is 0x0578, so bytes 2 and 3 become 0x05 and
  // 0x78; protocol 17 is UDP.
  p[0] = 0x45;
  p[2] = uint8_t(kIpLen >> 8);
  p[3] = uint8_t(kIpLen);
  p[9] = 17;
  kA.write_bytes(&p[12]);
  kB.write_bytes(&p[16]);
  return p;
}

// A function-local static, built once, so the stages and the raw EVP benches share one key;
// BM_InboundRaw can open what PacketCipher sealed only because of that.
std::shared_ptr<const PacketCipher> cipher() {
  static auto c = std::make_shared<const PacketCipher>(PacketCipher::from_password("bench"));
  return c;
}

// One server that lists B, with its send queue.
struct OneServer {
  std::shared_ptr<server::ServerSide> side = std::make_shared<server::ServerSide>();
  // Optional because the receiver comes out of the queue pair made in the constructor body; the
  // bench drains it.
  std::optional<server::ServerSendReceiver> rx;
  OneServer() {
    auto [q, r] = server::make_server_send_queue();
    rx.emplace(std::move(r));
    // The status gets server 0, marks it online and takes its push listing kB before the set is
    // published below.
    side->status->rebuild({{0, qel_core::context::ServerAddress{"127.0.0.1:1", {}}}});
    side->status->set_online(0, true);
    side->status->apply_client_push(0, 1, {{0, kB, true}}, true, kA, 10);
    server::ServerSet set;
    set.ids = {0};
    set.queues.emplace(0, std::move(q));
    set.status = side->status;
    // The set is stored only once it is complete, as a shared pointer to const.
    side->servers.store(std::make_shared<const server::ServerSet>(std::move(set)));
  }
};

// The outbound wiring of a client: a sender whose server path ends in OneServer's queue, and a
// context with empty routes and default settings, the settings handle shared by both.
struct Sender {
  OneServer server;
  std::shared_ptr<qel_core::core::RuntimeSettingsHandle> settings =
      std::make_shared<qel_core::core::RuntimeSettingsHandle>(qel_core::core::RuntimeSettings{});
  outbound::OutboundContext ctx;
  Sender() {
    auto s = std::make_shared<outbound::OutboundSender>();
    s->servers = outbound::make_server_path(server.side);
    s->cipher = cipher();
    s->counter = std::make_shared<qel_core::crypto::SequenceCounter>(1);
    s->settings = settings;
    ctx.traffic = std::make_shared<qel_core::core::TrafficStats>();
    ctx.sender = s;
    ctx.routes = std::make_shared<qel_core::core::RouteList>();
    ctx.settings = settings;
  }
};

// Copies the bytes behind kOutboundHeadRoom bytes of head room, as a device read lands;
// BM_OutboundRaw takes its 16-byte header from that room.
base::TransmissionBuffer device_read(const std::vector<uint8_t>& bytes) {
  auto b = base::TransmissionBuffer::for_overwrite(
      base::kOutboundBufferSize, base::kOutboundHeadRoom, base::kOutboundHeadRoom + bytes.size());
  std::memcpy(b.as_mut_slice().data(), bytes.data(), bytes.size());
  return b;
}

// A one-thread io_context runs the loop coroutine; run() returns once it has finished, so the
// benchmark function returns only after the state loop ends.
template <class F>
void run_in_io(F body) {
  asio::io_context io(1);
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

// Allocations and packets summed over the timed iterations; their ratio is the per-packet figure.
struct Counted {
  uint64_t allocs = 0;
  uint64_t packets = 0;
};

asio::awaitable<void> outbound_loop(benchmark::State& state, Counted& counted) {
  Sender s;
  const auto bytes = ip_packet();
  // One uncounted round first: the queue reaches the size it keeps between
  // drains and the coroutine frames are cached, so the count below is what
  // each packet costs from then on.
  for (size_t i = 0; i < kDrainEvery; ++i) {
    auto op = outbound::send_device_packet(s.ctx, device_read(bytes), kNetA);
    (void)co_await std::move(op);
  }
  while (!s.server.rx->take_ready_batch(base::SteadyClock::now()).empty()) {
  }
  size_t queued = 0;
  // The device buffer is made before the allocation count is read, so only send_device_packet's
  // allocations are counted.
  for (auto _ : state) {
    auto buf = device_read(bytes);
    const uint64_t before = bench::allocation_count();
    auto op = outbound::send_device_packet(s.ctx, std::move(buf), kNetA);
    auto r = co_await std::move(op);
    counted.allocs += bench::allocation_count() - before;
    ++counted.packets;
    // SkipWithError ends the state loop at its next check.
    if (!r) state.SkipWithError(r.error().full().c_str());
    // With kDrainEvery 512, the 512th queued packet triggers a drain with timing paused, so the
    // queue's cost stays out of the figure and its size stays bounded.
    if (++queued == kDrainEvery) {
      state.PauseTiming();
      while (!s.server.rx->take_ready_batch(base::SteadyClock::now()).empty()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
}

void BM_OutboundOurs(benchmark::State& state) {
  Counted c;
  run_in_io([&] { return outbound_loop(state, c); });
  // The guard keeps a run of zero packets from dividing by zero.
  state.counters["allocs_per_packet"] = c.packets ? double(c.allocs) / double(c.packets) : 0;
}

// Node B behind one p2p UDP tunnel whose socket sends to a loopback sink.
class OnePeer final : public outbound::P2pPath {
 public:
  // Two loopback sockets on kernel-chosen ports: fd_ sends, sink_ only receives, its buffer cut to
  // 4096 bytes so it is soon full; the route key holds both addresses.
  OnePeer() {
    sink_ = bound_socket();
    fd_ = bound_socket();
    int small = 4096;
    ::setsockopt(sink_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    key_.local_addr = local(fd_);
    key_.peer_addr = local(sink_);
    auto [tx, rx] = base::async::channel<corvane::endpoint::UdpOut>(64);
    queue_.emplace(std::move(rx));
    // The tunnel sends through a UdpDirect on fd_; the channel's receiver half is kept in queue_.
    tunnel_.emplace(key_, std::move(tx), std::make_shared<corvane::endpoint::UdpDirect>(fd_));
  }
  ~OnePeer() override {
    ::close(fd_);
    ::close(sink_);
  }
  std::optional<outbound::PeerRoute> relay_route(
      Ipv4 destination, const corvane::endpoint::RouteKey*) const override {
    // Only kB has a route, over the one key, so every bench packet takes this tunnel.
    if (destination != kB) return std::nullopt;
    return outbound::PeerRoute{key_, 1, 1, 0, 1};
  }
  std::optional<outbound::PeerRoute> route_via_gateway(
      Ipv4, Ipv4, const corvane::endpoint::RouteKey*) const override {
    return std::nullopt;
  }
  std::vector<std::pair<Ipv4, outbound::PeerRoute>> fallback_candidates(
      Ipv4, const corvane::endpoint::RouteKey*) const override {
    return {};
  }
  std::optional<outbound::PeerRoute> best_direct_route(Ipv4) const override { return std::nullopt; }
  std::vector<outbound::PeerRoutes> collect_peer_routes() const override { return {}; }
  asio::awaitable<base::Result<void>> p2p_send(corvane::endpoint::RouteKey,
                                               base::TransmissionBuffer) override {
    // The batch flow is expected to send through tunnel_sender; a packet reaching this coroutine
    // send fails, and BM_OutboundBatch's poll check also catches it.
    co_return base::fail(base::ErrorKind::Other, "the bench sends directly only");
  }
  std::optional<corvane::endpoint::TunnelSender> tunnel_sender(
      const corvane::endpoint::RouteKey&) const override {
    return tunnel_;
  }

 private:
  // Port 0 lets the kernel pick a free port; local() reads it back.
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static base::SocketAddr local(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // getsockname gives the address and port in network order, turned here into host order.
    return base::SocketAddr(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
  }
  int fd_ = -1, sink_ = -1;
  corvane::endpoint::RouteKey key_;
  std::optional<corvane::endpoint::TunnelSender> tunnel_;
  std::optional<base::async::Receiver<corvane::endpoint::UdpOut>> queue_;
};

void BM_OutboundBatch(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  asio::io_context io(1);
  Sender s;
  // Installing the peer path gives the sender a route to kB through OnePeer.
  s.ctx.sender->p2p = std::make_shared<OnePeer>();
  auto net = std::make_shared<qel_core::core::VirtualNetSlot>();
  net->set(kNetA);
  auto handler = et::outbound::make_enhanced_outbound(net, s.ctx);
  // The batch stage runs on io's executor; the dynamic_cast reaches OutboundFlow's counts of
  // datagrams sent and send syscalls.
  auto stage = handler->make_batch(io.get_executor());
  const auto* flow = dynamic_cast<const et::outbound::OutboundFlow*>(stage.get());
  const auto bytes = ip_packet();
  std::vector<base::TransmissionBuffer> batch;
  batch.reserve(kBatch);
  // Rebuilds the batch from 64 fresh device reads on every call, then runs the whole batch through
  // the stage.
  auto one_batch = [&] {
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(device_read(bytes));
    stage->process(batch);
  };
  // Uncounted rounds first: the block cache and the send arrays fill.
  for (int i = 0; i < 8; ++i) one_batch();
  Counted c;
  // A copy of the counts before timing; after is read by reference once the loop is done.
  const auto before_counts = flow->udp_counts();
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    one_batch();
    c.allocs += bench::allocation_count() - before;
    c.packets += kBatch;
  }
  const auto& after = flow->udp_counts();
  state.SetItemsProcessed(int64_t(c.packets));
  state.counters["allocs_per_packet"] = c.packets ? double(c.allocs) / double(c.packets) : 0;
  // E.g. 64 datagrams in one sendmmsg give 64; the same 64 in two calls give 32; no calls gives 0.
  const double calls = double(after.syscalls - before_counts.syscalls);
  state.counters["datagrams_per_syscall"] =
      calls > 0 ? double(after.sent - before_counts.sent) / calls : 0;
  if (after.sent - before_counts.sent != c.packets)
    state.SkipWithError("not every packet was sent");
  // Nothing may be left for the executor: no packet took the coroutine road.
  if (io.poll() != 0) state.SkipWithError("a packet left the batch flow");
}

// The cipher is fetched and both contexts keyed once, so each seal or open sets only the nonce.
struct RawAead {
  EVP_CIPHER* aead = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  explicit RawAead(const uint8_t* key) {
    EVP_EncryptInit_ex2(enc, aead, key, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, aead, key, nullptr, nullptr);
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(aead);
  }
  // The 12-byte nonce is header bytes 4–7, then 12–15, then 8–11.
  static void nonce_of(const uint8_t* h, uint8_t* nonce) {
    std::memcpy(nonce, h + 4, 4);
    std::memcpy(nonce + 4, h + 12, 4);
    std::memcpy(nonce + 8, h + 8, 4);
  }
  // Layout: a 16-byte header at h, len payload bytes right after, sealed in place, then the
  // 16-byte tag; h must span len + 32 bytes.
  void seal(uint8_t* h, size_t len) {
    uint8_t nonce[12];
    nonce_of(h, nonce);
    const uint8_t aad[3] = {h[0], h[2], h[3]};
    int out = 0, fin = 0;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    // An update with no output buffer feeds the AAD: header bytes 0, 2 and 3.
    EVP_EncryptUpdate(enc, nullptr, &out, aad, 3);
    EVP_EncryptUpdate(enc, h + 16, &out, h + 16, int(len));
    EVP_EncryptFinal_ex(enc, h + 16 + out, &fin);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, h + 16 + len);
  }
  bool open(uint8_t* h, size_t len) {
    uint8_t nonce[12];
    nonce_of(h, nonce);
    const uint8_t aad[3] = {h[0], h[2], h[3]};
    int out = 0, fin = 0;
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &out, aad, 3);
    EVP_DecryptUpdate(dec, h + 16, &out, h + 16, int(len));
    // The tag must be set before Final, which returns 1 only when it verifies.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, h + 16 + len);
    return EVP_DecryptFinal_ex(dec, h + 16 + out, &fin) == 1;
  }
};

// The same copy as the outbound stage, then 16 bytes of head room taken for the header and 16 of
// tail for the tag, and the 1400 bytes sealed.
void BM_OutboundRaw(benchmark::State& state) {
  RawAead raw(cipher()->key().data());
  const auto bytes = ip_packet();
  for (auto _ : state) {
    auto buf = device_read(bytes);
    (void)buf.retreat_head(16);
    buf.reserve_tail(16);
    raw.seal(buf.as_mut_slice().data(), kIpLen);
    benchmark::DoNotOptimize(buf.as_slice().data());
  }
}

// A sealed Turn packet from A to B, as a server relays it.
std::vector<uint8_t> sealed_packet() {
  // The payload is kIpLen bytes, filled with the packet from ip_packet.
  auto p = NetPacket::with_payload_len(kIpLen, 16);
  auto ip = ip_packet();
  std::memcpy(p.payload_mut().data(), ip.data(), ip.size());
  p.set_msg_type(qel_core::protocol::MsgType::Turn);
  p.set_ttl(15);
  p.set_source(kA);
  p.set_destination(kB);
  qel_core::crypto::SequenceCounter counter(1);
  (void)PacketCipher::encrypt(counter, cipher().get(), p);
  return {p.data().begin(), p.data().end()};
}

base::TransmissionBuffer received(const std::vector<uint8_t>& bytes) {
  // No head room: the sealed header starts at offset 0, where RawAead::open reads it; 1400 + 32
  // bytes fit in 2048.
  auto b = base::TransmissionBuffer::for_overwrite(2048, 0, bytes.size());
  std::memcpy(b.as_mut_slice().data(), bytes.data(), bytes.size());
  return b;
}

asio::awaitable<void> inbound_loop(benchmark::State& state, Counted& counted) {
  // receive_packet delivers into tx; the bench takes one item from rx per packet so the channel
  // never fills.
  auto [tx, rx] = qel_core::tun::make_device_channel();
  auto settings =
      std::make_shared<qel_core::core::RuntimeSettingsHandle>(qel_core::core::RuntimeSettings{});
  auto output = std::make_shared<qel_core::tun::OutputSubnets>();
  auto slot = std::make_shared<et::EnhancedInboundSlot>(std::make_shared<const et::EnhancedInbound>(
      et::EnhancedInbound{qel_core::tun::TunSender::tun(output, tx), nullptr, std::nullopt,
                          std::make_shared<qel_core::core::TrafficStats>(), settings,
                          std::make_shared<qel_core::nat::MappedFragmentCache>()}));
  // keep holds the cipher alive, since the path stores only its raw pointer.
  auto keep = cipher();
  et::InboundPath path{{keep.get(), nullptr}, slot};
  const auto bytes = sealed_packet();
  // One uncounted packet first (coroutine frames, per-thread contexts).
  {
    auto op = et::receive_packet(path, *NetPacket::create(received(bytes)),
                                 qel_core::tunnel_core::inbound::Origin::Relayed, kNetB);
    (void)co_await std::move(op);
    (void)rx.try_receive();
  }
  for (auto _ : state) {
    // The packet is made before the count is read, so only receive_packet's allocations count.
    auto packet = NetPacket::create(received(bytes));
    const uint64_t before = bench::allocation_count();
    auto op = et::receive_packet(path, std::move(*packet),
                                 qel_core::tunnel_core::inbound::Origin::Relayed, kNetB);
    auto r = co_await std::move(op);
    counted.allocs += bench::allocation_count() - before;
    ++counted.packets;
    if (!r) state.SkipWithError(r.error().full().c_str());
    // A non-blocking take; each packet must have put exactly one item into the channel.
    auto item = rx.try_receive();
    if (!item) state.SkipWithError("nothing delivered");
    benchmark::DoNotOptimize(item);
  }
}

void BM_InboundOurs(benchmark::State& state) {
  Counted c;
  run_in_io([&] { return inbound_loop(state, c); });
  state.counters["allocs_per_packet"] = c.packets ? double(c.allocs) / double(c.packets) : 0;
}

void BM_InboundRaw(benchmark::State& state) {
  RawAead raw(cipher()->key().data());
  const auto bytes = sealed_packet();
  for (auto _ : state) {
    auto buf = received(bytes);
    // Opens the 1400 payload bytes in place.
    bool ok = raw.open(buf.as_mut_slice().data(), kIpLen);
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

// Each function runs as its own benchmark; BENCHMARK_MAIN supplies main.
BENCHMARK(BM_OutboundOurs);
BENCHMARK(BM_OutboundBatch);
BENCHMARK(BM_OutboundRaw);
BENCHMARK(BM_InboundOurs);
BENCHMARK(BM_InboundRaw);
BENCHMARK_MAIN();
