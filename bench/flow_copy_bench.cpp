// The TCP road of the enhanced tunnel in one process: an application stack
// joined to a tunnel stack, its connection carried over a real QUIC
// connection on loopback UDP to a second tunnel stack and the application
// behind it, one bulk transfer at a time. Compares the splice's chunk size
// (the bytes each direction moves per read), alternating runs. Prints
//   flow-copy chunk N KiB: X Mbit/s (median of R runs of M MiB)

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "netstack/stack.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_service.h"
#include "qel_core/enhanced_tunnel/quic_over/tcp_flow.h"
#include "quic/driver.h"
#include "quic/udp_port.h"

namespace {

namespace asio = boost::asio;
namespace qo = qel_core::enhanced_tunnel::quic_over;
using Clock = std::chrono::steady_clock;
// Each run moves 64 MiB, and each chunk size is run kRounds times.
constexpr size_t kTotal = size_t{64} << 20;
constexpr int kRounds = 5;

quic::TlsIdentity make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The BIO's memory is copied into a string before BIO_free, because `data` points into that BIO.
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

// Binds a loopback UDP port chosen by the kernel. A given identity makes the endpoint a server; a
// null one makes it a client.
std::shared_ptr<quic::Driver> driver(asio::io_context& io, const quic::TlsIdentity* server) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::make_unique<quic::UdpPort>(std::move(s));
  quic::EndpointConfig config;
  config.local = port->local_address();
  if (server) {
    config.server = quic::ServerConfig{};
    config.server->identity = *server;
  } else {
    config.client = quic::ClientConfig{};
  }
  return quic::Driver::start(
      io.get_executor(), std::move(*quic::Endpoint::create(std::move(config))), std::move(port));
}

// Opens every requested stream on the single QUIC session and ignores the address argument.
class Opener final : public qo::StreamOpener {
 public:
  explicit Opener(std::shared_ptr<quic::Session> s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>> open_bi(
      base::Ipv4) override {
    co_return co_await s_->open_bidi();
  }
  asio::awaitable<base::Result<quic::SendStream>> open_uni(base::Ipv4) override {
    co_return co_await s_->open_uni();
  }

 private:
  std::shared_ptr<quic::Session> s_;
};

// Moves packets from one stack to the other until either side stops, which ends the pump.
asio::awaitable<void> pump(netstack::StackOutput from, netstack::StackInput to) {
  for (;;) {
    auto p = co_await from.recv();
    if (!p) co_return;
    if (!co_await to.send(std::move(*p))) co_return;
  }
}

// Accepts one session and then serves each incoming bidirectional stream on its own coroutine. It
// stops when accepting the session or a stream fails.
asio::awaitable<void> serve(std::shared_ptr<quic::Driver> server,
                            std::shared_ptr<qo::StreamService> service) {
  auto ex = co_await asio::this_coro::executor;
  auto session = co_await server->accept();
  if (!session) co_return;
  for (;;) {
    auto in = co_await (*session)->accept_stream();
    if (!in) co_return;
    asio::co_spawn(ex, service->serve_bi(std::move(in->send), std::move(in->recv), {}),
                   asio::detached);
  }
}

std::shared_ptr<netstack::Stack> stack(asio::io_context& io) {
  return *netstack::Stack::create(io.get_executor(), netstack::StackConfig::with_mtu(1380));
}

// One bulk transfer through a fresh road; Mbit/s.
double run_once(size_t chunk, const quic::TlsIdentity& id, uint16_t port) {
  // Each run gets a fresh io_context with four threads, so no state carries over between runs.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto app_a = stack(io), tun_a = stack(io), tun_b = stack(io), app_b = stack(io);
  // Each application stack is wired to its tunnel stack in both directions. The two tunnel stacks
  // are joined only through the QUIC connection.
  for (auto [x, y] : {std::pair{tun_a, app_a}, std::pair{tun_b, app_b}}) {
    asio::co_spawn(io, pump(x->output(), y->input()), asio::detached);
    asio::co_spawn(io, pump(y->output(), x->input()), asio::detached);
  }
  auto server = driver(io, &id);
  auto client = driver(io, nullptr);
  qo::FlowContext ctx;
  ctx.stack = tun_b;
  // The same chunk size goes to the server's FlowService and to the client-side listen task below.
  ctx.copy_chunk = chunk;
  asio::co_spawn(io, serve(server, std::make_shared<qo::FlowService>(std::move(ctx))),
                 asio::detached);
  // Blocks until the QUIC handshake finishes; the result is dereferenced without a check.
  auto session =
      *asio::co_spawn(io, client->connect(server->local_address(), "bench"), asio::use_future)
           .get();
  auto spawn = [&io](asio::awaitable<void> t) {
    asio::co_spawn(io, std::move(t), asio::detached);
    return true;
  };
  asio::co_spawn(io,
                 qo::tcp_listen_task(*tun_a->listen_tcp(), std::make_shared<Opener>(session), spawn,
                                     {}, chunk),
                 asio::detached);
  // Accepts one connection on app_b and counts bytes until a read fails or returns 0 at end of
  // stream.
  auto listener = *app_b->listen_tcp();
  auto sink = asio::co_spawn(
      io,
      [listener]() -> asio::awaitable<size_t> {
        auto acc = co_await listener.accept();
        if (!acc) co_return 0;
        std::vector<uint8_t> buf(65536);
        size_t got = 0;
        for (;;) {
          auto n = co_await acc->stream.read(buf);
          if (!n || *n == 0) co_return got;
          got += *n;
        }
      },
      asio::use_future);
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [app_a, port]() -> asio::awaitable<void> {
        auto c =
            co_await app_a->connect_tcp(base::SocketAddr(asio::ip::make_address("10.26.0.2"), port),
                                        base::SocketAddr(asio::ip::make_address("10.26.0.3"), 80));
        if (!c) co_return;
        std::vector<uint8_t> buf(65536, 0x5A);
        for (size_t sent = 0; sent < kTotal; sent += buf.size()) {
          if (!co_await c->write_all(buf)) co_return;
        }
        (void)c->shutdown_write();
        std::vector<uint8_t> rest(16);
        (void)co_await c->read(rest);
      },
      asio::detached);
  // The clock stops only when the sink has seen end of stream, so the connection setup is timed as
  // well.
  const size_t got = sink.get();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Everything is closed and the guard dropped so that io.run returns and the threads can be
  // joined.
  client->close();
  server->close();
  for (auto& s : {app_a, tun_a, tun_b, app_b}) s->close();
  guard.reset();
  for (auto& t : threads) t.join();
  if (got != kTotal) std::fprintf(stderr, "short transfer: %zu of %zu bytes\n", got, kTotal);
  // For example, 67108864 bytes in 2 s gives 268 Mbit/s.
  return double(got) * 8 / secs / 1e6;
}

}  // namespace

int main() {
  const auto id = make_identity();
  std::map<size_t, std::vector<double>> results;
  // The source port goes up by one each run, so no two runs reuse a connection tuple.
  uint16_t port = 40000;
  for (int round = 0; round < kRounds; ++round) {
    // The two chunk sizes alternate within each round, so drift in the machine affects both alike.
    for (size_t chunk : {size_t{8192}, size_t{65536}}) {
      results[chunk].push_back(run_once(chunk, id, port++));
    }
  }
  for (auto& [chunk, v] : results) {
    // With kRounds = 5 sorted values, index 2 is the median.
    std::sort(v.begin(), v.end());
    std::printf("flow-copy chunk %zu KiB: %.0f Mbit/s (median of %d runs of %zu MiB)\n",
                chunk / 1024, v[v.size() / 2], kRounds, kTotal >> 20);
  }
  return 0;
}
