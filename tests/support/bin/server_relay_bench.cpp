// Relay through a server, measured: 1,400-byte sealed packets from node A
// through the test server to node B, by the server connection path (send
// queue, connection task, dispatch on B), against bare
// MessageConnection::send / recv of the same frames, in the same run.
// Prints "server-relay-<link>: ratio R (ours X, raw Y)" in packets per
// second. Used by bench/server-relay.sh.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qel-core/tunnel_core/server/server_node.h"
#include "support/test_server/raw_client.h"

namespace {

using namespace qel_core::tunnel_core::server;
using namespace qel_core::tunnel_core::server::testing;
using base::Ipv4;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 1400;

// Installed as B's inbound delivery, it counts each packet that reaches B and wakes `wait` when
// the count reaches the target.
class CountingDelivery final : public InboundDelivery {
 public:
  boost::asio::awaitable<base::Result<void>> handle(qel_core::protocol::NetPacket,
                                                    qel_core::protocol::MsgType, Ipv4,
                                                    qel_core::protocol::VirtualNetInfo) override {
    if (++count_ == target_) {
      // Taking `mu_` before notifying means a waiter has either already seen the new count under
      // the lock or is already waiting. Without it, the wake-up could be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    co_return base::Result<void>{};
  }
  // Call this before the first packet can arrive, because it resets the count.
  void expect(size_t n) {
    count_ = 0;
    target_ = n;
  }
  // Returns false when the target was not reached within `limit`.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= target_; });
  }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<size_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A sealed Turn frame A -> B (sealed under a password neither side opens
// here: both roads carry the same bytes).
std::vector<uint8_t> sealed_frame(const qel_core::crypto::PacketCipher& cipher, Ipv4 src,
                                  Ipv4 dst) {
  const size_t payload = kPacket - qel_core::protocol::kHeaderLen - 16;
  base::TransmissionBuffer b(4 + kPacket, 4, 4 + kPacket - 16);
  // Every frame carries the same fill byte, so both measured paths send identical bytes.
  std::fill(b.storage().begin(), b.storage().end(), uint8_t{0x5A});
  auto p = *qel_core::protocol::NetPacket::create(std::move(b));
  p.set_msg_type(qel_core::protocol::MsgType::Turn);
  p.set_ttl(15);
  p.set_flag(0xFF, false);
  p.set_source(src);
  p.set_destination(dst);
  (void)payload;
  (void)qel_core::crypto::PacketCipher::encrypt(cipher.counter(), &cipher, p);
  // The bytes are copied out so that one frame can be resent as many times as needed.
  auto s = p.data();
  return {s.begin(), s.end()};
}

// Measures packets per second from node A to node B through the server path. Returns 0 when a node
// does not come online or B does not receive all `n` in time.
double ours(test_support::IoRunner& runner, qel_test::TestServer& server, qel_test::LinkKind link,
            size_t n) {
  NodeOptions oa;
  oa.servers = {&server};
  oa.link = link;
  oa.network_code = "net-ours";
  oa.fixed = base::Ipv4Net(Ipv4(10, 26, 0, 7), 24);
  oa.timings.silence_limit = std::chrono::seconds(60);
  NodeOptions ob = oa;
  // B differs from A only in its device id and its fixed address.
  ob.device_id = "dev-b";
  ob.fixed = base::Ipv4Net(Ipv4(10, 26, 0, 8), 24);
  ServerNode a(runner, oa);
  ServerNode b(runner, ob);
  auto counting = std::make_shared<CountingDelivery>();
  // The counter is swapped in before the nodes start, so no packet reaches B uncounted.
  b.side()->delivery.store(std::make_shared<const std::shared_ptr<InboundDelivery>>(counting));
  a.start();
  b.start();
  if (!a.wait_online(0) || !b.wait_online(0)) return 0;
  auto cipher = qel_core::crypto::PacketCipher::from_password("bench");
  const auto frame = sealed_frame(cipher, Ipv4(10, 26, 0, 7), Ipv4(10, 26, 0, 8));
  // The buffers are built before the clock starts, so copying them is not timed.
  std::vector<base::TransmissionBuffer> packets;
  packets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto out = qel_core::tunnel_core::server::transport::OutgoingMessage::from_vector(frame);
    packets.push_back(std::move(out.packet));
  }
  counting->expect(n);
  auto queue = a.queue(0);
  // The timed span runs from the first enqueue until B has counted all `n` packets, so it covers
  // queueing, relay and dispatch.
  const auto start = Clock::now();
  auto sent = boost::asio::co_spawn(
      runner.io(),
      [&]() -> boost::asio::awaitable<void> {
        for (auto& p : packets)
          (void)co_await queue.enqueue(std::move(p), std::chrono::seconds(30));
      },
      boost::asio::use_future);
  sent.get();
  if (!counting->wait(std::chrono::seconds(60))) return 0;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 20000 packets in 2.5 s gives 8000.
  return double(n) / secs;
}

// The baseline: two bare clients in one network send and receive the same frame straight over the
// link, with no node machinery.
double raw(test_support::IoRunner& runner, qel_test::TestServer& server, qel_test::LinkKind link,
           size_t n) {
  qel_test::RawClient a(runner, server, link), b(runner, server, link);
  if (!a.connect() || !b.connect()) return 0;
  auto ia = qel_test::RawClient::inputs("net-raw", "raw-a");
  auto ib = qel_test::RawClient::inputs("net-raw", "raw-b");
  if (!a.register_node(ia) || !b.register_node(ib)) return 0;
  auto cipher = qel_core::crypto::PacketCipher::from_password("bench");
  const auto frame = sealed_frame(cipher, a.ip(), b.ip());
  const auto start = Clock::now();
  // The receiver is spawned before the sender. It counts only messages the size of the frame, so
  // other traffic is skipped, and it stops early when a receive fails after 30 s.
  auto received = boost::asio::co_spawn(
      runner.io(),
      [&]() -> boost::asio::awaitable<size_t> {
        size_t got = 0;
        while (got < n) {
          auto r = co_await b.async_recv(std::chrono::seconds(30));
          if (!r) break;
          if (r->size() == frame.size()) ++got;
        }
        co_return got;
      },
      boost::asio::use_future);
  auto sent = boost::asio::co_spawn(
      runner.io(),
      [&]() -> boost::asio::awaitable<void> {
        for (size_t i = 0; i < n; ++i) (void)co_await a.async_send(frame);
      },
      boost::asio::use_future);
  sent.get();
  // A short count marks the run as failed with 0.
  if (received.get() < n) return 0;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return double(n) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "tls";
  const size_t n = argc > 2 ? std::stoul(argv[2]) : 20000;
  // Any other name falls back to TlsTcp, while the printed label keeps the name as given.
  const auto link = which == "wss"    ? qel_test::LinkKind::Wss
                    : which == "quic" ? qel_test::LinkKind::Quic
                                      : qel_test::LinkKind::TlsTcp;
  spdlog::set_level(spdlog::level::warn);
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  // Both runs share one server and one runner, and the raw run goes first.
  const double r = raw(runner, server, link, n);
  const double o = ours(runner, server, link, n);
  // The ratio is ours over raw: 8000 against 10000 prints 0.80. It prints 0 when raw failed.
  std::printf("server-relay-%s: ratio %.2f (ours %.0f, raw %.0f)\n", which.c_str(),
              r > 0 ? o / r : 0.0, o, r);
  // Exits 1 if either measurement returned 0.
  return o > 0 && r > 0 ? 0 : 1;
}
