// The QUIC engine on one core: one bulk stream between two endpoints joined
// in memory (datagrams handed over directly, real clock), against bare
// AES-128-GCM seal+open of as many packets of the same size, the packet
// protection underneath. Prints
//   quic-engine: ratio R (ours X Mbit/s, raw Y Mbit/s)
//   allocations per packet: N
// The allocation count covers the steady state of the bulk transfer (both
// endpoints, every datagram either way).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "quic/endpoint.h"
#include "support/allocation_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
// kTotal is 512 MiB (512 << 20 = 536,870,912 bytes), the whole bulk the client writes. kChunk caps
// each write and is also the size of the reader's buffer.
constexpr size_t kTotal = size_t{512} << 20;
constexpr size_t kChunk = 64 * 1024;

// Times are steady_clock durations since its epoch, so the endpoints run on the real clock, and
// every deadline check in Pipe compares against the same source.
quic::Instant now() { return Clock::now().time_since_epoch(); }

// A throw-away self-signed P-256 certificate for the server.
quic::TlsIdentity make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from one hour before now to one day after. Setting the issuer to its
  // own subject and signing with its own key is what makes it self-signed.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // Copies the BIO's bytes into a std::string before freeing it, because the pointer from
  // BIO_get_mem_data points into the BIO.
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  quic::TlsIdentity id;
  id.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  id.key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// move drains an endpoint's outgoing datagrams into its direction's queue, and deliver feeds that
// queue to the other endpoint. Delivered vectors go to spare and are refilled later, so
// steady-state copying reuses capacity instead of adding allocations to the count.
struct Pipe {
  Pipe(quic::Endpoint& a_, quic::Endpoint& b_) : a(a_), b(b_) {}
  quic::Endpoint& a;
  quic::Endpoint& b;
  std::deque<std::vector<uint8_t>> ab, ba;
  std::deque<std::vector<uint8_t>> spare;
  std::array<uint8_t, 2048> buf{};
  // packets and payload_bytes count every datagram in both directions, including the handshake;
  // main uses them for the mean packet size.
  uint64_t packets = 0;
  size_t payload_bytes = 0;

  void move(quic::Endpoint& from, std::deque<std::vector<uint8_t>>& q) {
    while (auto t = from.poll_transmit(buf, now())) {
      std::vector<uint8_t> v;
      if (!spare.empty()) {
        v = std::move(spare.front());
        spare.pop_front();
      }
      v.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(t->len));
      payload_bytes += t->len;
      q.push_back(std::move(v));
      ++packets;
    }
  }
  // from is the sending endpoint's local address, passed as each datagram's source.
  void deliver(std::deque<std::vector<uint8_t>>& q, quic::Endpoint& to,
               const base::SocketAddr& from) {
    while (!q.empty()) {
      to.receive(from, q.front(), now());
      spare.push_back(std::move(q.front()));
      q.pop_front();
    }
  }
  // In one round both sides transmit everything pending before either receives. Then any endpoint
  // whose deadline has passed gets handle_timeout, so its timers fire even when no datagrams move.
  void step() {
    move(a, ab);
    move(b, ba);
    deliver(ab, b, a.local());
    deliver(ba, a, b.local());
    for (auto* ep : {&a, &b}) {
      if (ep->next_deadline() <= now()) ep->handle_timeout(now());
    }
  }
};

// Times packets rounds of seal then open on size-byte packets. pkt is encrypted in place, with its
// extra 16 bytes holding the tag. Result: 1000 packets of 1200 bytes in 0.01 s give
// 1000*1200*8/0.01/1e6 = 960 Mbit/s.
double raw_mbps(uint64_t packets, size_t size) {
  std::array<uint8_t, 16> key{}, iv{};
  std::vector<uint8_t> pkt(size + 16), out(size + 16);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
  EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < packets; ++i) {
    iv[11] = static_cast<uint8_t>(i);
    int n = 0;
    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(seal, pkt.data(), &n, pkt.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(seal, pkt.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, 16, pkt.data() + size);
    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(open, out.data(), &n, pkt.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, 16, pkt.data() + size);
    // A failed tag check aborts, so each round proves that open undid seal.
    if (EVP_DecryptFinal_ex(open, out.data() + n, &n) <= 0) std::abort();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  return double(packets) * double(size) * 8 / s / 1e6;
}

}  // namespace

int main() {
  const base::SocketAddr ca(boost::asio::ip::make_address("127.0.0.1"), 1);
  const base::SocketAddr sa(boost::asio::ip::make_address("127.0.0.1"), 2);
  quic::EndpointConfig sc;
  sc.local = sa;
  sc.server = quic::ServerConfig{};
  sc.server->identity = make_identity();
  quic::EndpointConfig cc;
  cc.local = ca;
  cc.client = quic::ClientConfig{};
  auto server = std::move(*quic::Endpoint::create(std::move(sc)));
  auto client = std::move(*quic::Endpoint::create(std::move(cc)));
  Pipe pipe(*client, *server);
  auto conn = *client->connect(sa, "localhost", now());
  std::shared_ptr<quic::Connection> peer;
  // Steps until the client sees the handshake done and the server has handed out the accepted
  // connection. If the client connection closes first, the run exits with 1.
  while (!(conn->is_established() && peer)) {
    pipe.step();
    if (!peer) peer = server->accept();
    if (conn->is_closed()) {
      std::fprintf(stderr, "handshake failed: %s\n", conn->error()->full().c_str());
      return 1;
    }
  }
  auto id = *conn->open_stream(quic::StreamKind::Bidi);
  std::vector<uint8_t> chunk(kChunk, 0x5a), sink(kChunk);
  size_t sent = 0, received = 0;
  std::optional<quic::StreamId> sid;
  uint64_t warm_packets = 0, warm_allocs = 0;
  std::chrono::steady_clock::time_point t0;
  size_t warm_bytes = 0;
  // Each pass writes at most one chunk; the last chunk is trimmed so that sent stops at exactly
  // kTotal. The pass then steps the pipe once and reads the peer's stream until a read returns no
  // bytes.
  while (received < kTotal) {
    if (sent < kTotal)
      sent += *conn->write(id, std::span(chunk).first(std::min(kChunk, kTotal - sent)));
    pipe.step();
    if (!sid) sid = peer->accept_stream();
    if (sid) {
      for (;;) {
        auto r = peer->read(*sid, sink);
        if (!r || r->bytes == 0) break;
        received += r->bytes;
      }
    }
    // Measurement starts once an eighth (64 MiB) has arrived. The packets, allocations and bytes
    // seen before that point are subtracted later, so connection setup and startup stay out of the
    // figures.
    if (warm_packets == 0 && received >= kTotal / 8) {
      warm_packets = pipe.packets;
      warm_allocs = bench::allocation_count();
      warm_bytes = received;
      t0 = Clock::now();
    }
    if (conn->is_closed()) {
      std::fprintf(stderr, "connection failed: %s\n", conn->error()->full().c_str());
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t packets = pipe.packets - warm_packets;
  // This counts both endpoints and both directions, because pipe.packets counts every datagram
  // moved either way.
  const double allocs = double(bench::allocation_count() - warm_allocs) / double(packets);
  const double ours = double(received - warm_bytes) * 8 / s / 1e6;
  // Mean datagram length over the whole run: payload_bytes of 1.2e9 over 1e6 packets gives 1200.
  // raw_mbps then seals and opens as many packets of that size as the measured stretch carried.
  const size_t size = pipe.payload_bytes / pipe.packets;
  const double raw = raw_mbps(packets, size);
  std::printf("quic-engine: ratio %.2f (ours %.0f Mbit/s, raw %.0f Mbit/s)\n", ours / raw, ours,
              raw);
  std::printf("allocations per packet: %.2f\n", allocs);
  return 0;
}
