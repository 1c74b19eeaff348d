/*
 * Drives the FEC encoder's worker coroutine on one io_context, with a sender that records the
 * parity packets it is handed. Each test emplaces an encoder, spawns worker_task against the
 * CollectingSender, and pushes inner packets with push_packet. It then pumps the io_context until
 * the expected number of parity packets has arrived or ten seconds have passed. The sender's mutex
 * guards its fields because the tests read them between slices of the worker's run. The cases
 * cover a full group, a group closed by its deadline, a send failure, a missing virtual address
 * and cancellation.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "qel-core/fec/fec_test_util.h"
#include "qel_core/fec/fec_encoder.h"

namespace qel_core::fec {
namespace {

using namespace std::chrono_literals;
using protocol::NetPacket;
using qel_test::inner_packet;
using qel_test::parse_fec;

const base::Ipv4 kSrc(10, 0, 0, 1);
const base::Ipv4 kDst(10, 0, 0, 2);

// Can fail a set number of sends: while fail_next is positive, each call counts an attempt,
// decrements fail_next and returns an error without recording the packet.
class CollectingSender : public ParitySender {
 public:
  std::optional<protocol::VirtualNetInfo> virtual_net() const override {
    std::lock_guard lock(mutex);
    return net;
  }
  boost::asio::awaitable<base::Result<void>> seal_fec_and_send(NetPacket packet) override {
    std::lock_guard lock(mutex);
    ++attempts;
    if (fail_next > 0) {
      --fail_next;
      co_return base::fail(base::ErrorKind::Other, "no route");
    }
    sent.push_back(std::move(packet));
    co_return base::Result<void>{};
  }

  mutable std::mutex mutex;
  std::optional<protocol::VirtualNetInfo> net =
      protocol::VirtualNetInfo::make(base::Ipv4(10, 0, 0, 1), 24);
  int fail_next = 0;
  int attempts = 0;
  std::vector<NetPacket> sent;
};

class FecWorkerTest : public ::testing::Test {
 protected:
  // Runs the io_context until `done` holds; a generous bound only keeps a
  // broken worker from hanging the test run.
  template <class F>
  bool run_until(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // Runs handlers in slices of at most 5 ms, so done is checked between slices.
      io.run_for(5ms);
    }
    return true;
  }
  size_t sent_count() {
    std::lock_guard lock(sender.mutex);
    return sender.sent.size();
  }

  // Destroyed in reverse order: the io_context (and with it the suspended
  // worker) goes before the encoder and the sender it refers to.
  CollectingSender sender;
  std::optional<FecEncoder> encoder;
  boost::asio::io_context io;
};

TEST_F(FecWorkerTest, FullGroupGetsItsParityWithoutWaitingForTheDeadline) {
  auto& enc = encoder.emplace(0, FecEncoderTimings{.group_deadline = std::chrono::hours(1)});
  boost::asio::co_spawn(io, enc.worker_task(sender), boost::asio::detached);
  // Lets the worker start and suspend before any packet is pushed.
  io.run_for(1ms);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 40, 1)));
  ASSERT_TRUE(run_until([&] { return sent_count() == 2; }));
  // Ten data packets fill a group; its two parity packets carry indices 10 and 11, after the data
  // packets' indices.
  EXPECT_EQ(parse_fec(sender.sent[0]).packet_index(), 10u);
  EXPECT_EQ(parse_fec(sender.sent[1]).packet_index(), 11u);
  io.stop();
}

TEST_F(FecWorkerTest, SilentGroupIsClosedAtItsDeadline) {
  // Three packets never fill a group, so the 2 ms deadline closes it with 3 data shards and 1
  // parity shard, and the parity index 3 follows data indices 0 to 2.
  auto& enc = encoder.emplace(0, FecEncoderTimings{.group_deadline = 2ms});
  boost::asio::co_spawn(io, enc.worker_task(sender), boost::asio::detached);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 40, 1)));
  ASSERT_TRUE(run_until([&] { return sent_count() == 1; }));
  auto msg = parse_fec(sender.sent[0]);
  EXPECT_EQ(msg.packet_index(), 3u);
  EXPECT_EQ(msg.parity_data().data_shards(), 3u);
  EXPECT_EQ(msg.parity_data().parity_shards(), 1u);
  io.stop();
}

TEST_F(FecWorkerTest, FailuresAreLoggedAndTheWorkerGoesOn) {
  auto& enc = encoder.emplace(0, FecEncoderTimings{.group_deadline = std::chrono::hours(1)});
  boost::asio::co_spawn(io, enc.worker_task(sender), boost::asio::detached);
  // No virtual address yet: the group gets no parity.
  sender.net.reset();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 40, 1)));
  // Nothing here waits on time (the deadline is an hour away): run what is
  // ready until the worker has nothing left to do, however slow the machine.
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(enc.take_batch()) << "the worker took the closed group";
  // attempts is read here without the lock because poll has returned and the single-threaded
  // worker is suspended.
  EXPECT_EQ(sender.attempts, 0);
  {
    // Changed under the lock because the worker reads these fields through virtual_net and
    // seal_fec_and_send.
    std::lock_guard lock(sender.mutex);
    sender.net = protocol::VirtualNetInfo::make(kSrc, 24);
    sender.fail_next = 1;
  }
  // The first parity packet fails to send; the second still goes out.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 40, 1)));
  ASSERT_TRUE(run_until([&] { return sent_count() == 1; }));
  // Two attempts and one packet sent: the failed parity with index 10 is not retried, so the one
  // that arrives is index 11.
  EXPECT_EQ(sender.attempts, 2);
  EXPECT_EQ(parse_fec(sender.sent[0]).packet_index(), 11u);
  io.stop();
}

TEST_F(FecWorkerTest, EncodeAndSendParityRefusesWithoutAnAddress) {
  auto& enc = encoder.emplace(16);
  sender.net.reset();
  // The batch holds one three-byte shard; with the sender's network reset, the call is expected to
  // fail with "Not src ip".
  FecBatch batch{.group_id = 1, .source = kSrc, .destination = kDst, .packets = {}};
  batch.packets.push_back(make_shard(std::vector<uint8_t>{0, 1, 2}));
  std::optional<base::Result<void>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await enc.encode_and_send_parity(std::move(batch), sender);
      },
      boost::asio::detached);
  // run returns once the spawned coroutine ends, because nothing else keeps the context busy.
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().full(), "Not src ip");
}

TEST_F(FecWorkerTest, CancellationEndsTheWorker) {
  auto& enc = encoder.emplace(0);
  bool ended = false;
  boost::asio::cancellation_signal stop;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Cancellation comes out of the awaited worker as a system_error, which is swallowed here,
        // so ended turns true only after the worker has returned or thrown.
        try {
          co_await enc.worker_task(sender);
        } catch (const boost::system::system_error&) {
        }
        ended = true;
      },
      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  io.run_for(5ms);
  EXPECT_FALSE(ended);
  // Posting the emit makes the terminal cancellation run as a handler on the io_context, between
  // the worker's steps.
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_until([&] { return ended; }));
}

}  // namespace
}  // namespace qel_core::fec
