// The splice of two byte streams: a host TCP socket on loopback joined to a
// connection of the user-space stack (whose peer is a second stack), and
// stand-in streams for a writer that blocks or takes nothing.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/async/sleep.h"
#include "netstack/stack.h"
#include "qel_core/utils/stream_copy.h"
#include "support/io_runner.h"

namespace qel_core::utils {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Forwards each packet one stack emits into the other stack's input, until recv yields nothing or
// send fails. The two pumps in SetUp wire a_ and b_ back to back.
awaitable<void> pump(netstack::StackOutput from, netstack::StackInput to) {
  for (;;) {
    auto p = co_await from.recv();
    if (!p) co_return;
    if (!co_await to.send(std::move(*p))) co_return;
  }
}

base::SocketAddr sa(const char* a, uint16_t port) {
  return base::SocketAddr(asio::ip::make_address(a), port);
}

using Counts = base::Result<std::pair<uint64_t, uint64_t>>;

// X -- host socket H == copy == stack connection S -- P (second stack).
class StreamCopy : public ::testing::Test {
 protected:
  // Sets up four endpoints, and only after all exist does it start the copy. b_ opens a TCP
  // connection to a_'s listener, giving peer_ (P) and inner_ (S). A loopback pair gives outside_
  // (X) and host_ (H). copy_bidirectional then starts between S and H, with its result delivered
  // through copy_.
  void SetUp() override {
    a_ = *netstack::Stack::create(io_.io().get_executor(), {});
    b_ = *netstack::Stack::create(io_.io().get_executor(), {});
    asio::co_spawn(io_.io(), pump(a_->output(), b_->input()), asio::detached);
    asio::co_spawn(io_.io(), pump(b_->output(), a_->input()), asio::detached);
    io_.run([&]() -> awaitable<void> {
      // The listener exists before b_ connects, so a_ has a socket to accept the connection on.
      auto listener = *a_->listen_tcp();
      auto opened = co_await b_->connect_tcp(sa("10.26.0.3", 40000), sa("192.168.77.20", 80));
      EXPECT_TRUE(opened);
      auto accepted = co_await listener.accept();
      EXPECT_TRUE(accepted);
      peer_.emplace(std::move(*opened));
      inner_.emplace(std::move(accepted->stream));
      // The acceptor lives only inside this coroutine; host_ keeps the accepted socket after it
      // closes.
      tcp::acceptor acc(io_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      outside_.emplace(io_.io());
      co_await outside_->async_connect(acc.local_endpoint(), asio::use_awaitable);
      host_.emplace(co_await acc.async_accept(asio::use_awaitable));
    });
    // If any endpoint failed to open, the copy is never started and the test stops here.
    ASSERT_TRUE(peer_ && inner_ && host_);
    // use_future lets the test thread block in copy_.get() until both directions of the copy have
    // ended.
    copy_ = asio::co_spawn(io_.io().get_executor(), run_copy(), asio::use_future);
  }
  void TearDown() override {
    a_->close();
    b_->close();
  }

  // Wraps S and H in their stream adapters. In the result pair, first counts bytes moved stack to
  // host and second counts host to stack, as the tests check.
  awaitable<Counts> run_copy() {
    StackTcpStream inner(*inner_);
    TcpSocketStream host(*host_);
    co_return co_await copy_bidirectional(inner, host);
  }

  // Everything X reads until the end of the stream.
  awaitable<std::string> x_read_all() {
    std::string got;
    // redirect_error turns end of stream into a code instead of an exception; the expectation then
    // requires that the code is eof and not another error.
    boost::system::error_code ec;
    co_await asio::async_read(*outside_, asio::dynamic_buffer(got),
                              asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    co_return got;
  }
  awaitable<std::string> p_read_all() {
    std::string got;
    std::array<uint8_t, 4096> buf;
    for (;;) {
      // A read of 0 is P's end of stream and ends the loop; an error also ends it, but fails the
      // expectation.
      auto n = co_await peer_->read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) co_return got;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  test_support::IoRunner io_{2};
  std::shared_ptr<netstack::Stack> a_, b_;
  std::optional<netstack::TcpStream> peer_, inner_;
  std::optional<tcp::socket> outside_, host_;
  std::future<Counts> copy_;
};

TEST_F(StreamCopy, BothEndsAtOnceGiveZeroAndZero) {
  // Both ends stop sending before any byte moves. The copy must end with zero in each direction
  // and pass each shutdown on to the other side.
  outside_->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(peer_->shutdown_write());
  auto counts = copy_.get();
  ASSERT_TRUE(counts) << counts.error().full();
  EXPECT_EQ(*counts, std::make_pair(uint64_t(0), uint64_t(0)));
  // Each end saw the other's end.
  EXPECT_EQ(io_.run([&] { return x_read_all(); }), "");
  EXPECT_EQ(io_.run([&] { return p_read_all(); }), "");
}

TEST_F(StreamCopy, HalfCloseTravelsBothWays) {
  const std::string request(100000, 'q');
  std::string answer(300000, 'a');
  // A repeating alphabet rather than one letter, so a chunk lost or put out of order changes the
  // compared text.
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = char('a' + i % 26);
  io_.run([&]() -> awaitable<void> {
    co_await asio::async_write(*outside_, asio::buffer(request), asio::use_awaitable);
    // After X half-closes, the copy must carry the end to P while still moving the answer back to
    // X.
    outside_->shutdown(tcp::socket::shutdown_send);
    // The request is whole at P before P answers: X still reads.
    EXPECT_EQ(co_await p_read_all(), request);
    auto w = co_await peer_->write_all(
        std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    EXPECT_TRUE(w);
    EXPECT_TRUE(peer_->shutdown_write());
    EXPECT_EQ(co_await x_read_all(), answer);
  });
  auto counts = copy_.get();
  ASSERT_TRUE(counts) << counts.error().full();
  EXPECT_EQ(counts->first, answer.size());    // stack -> host
  EXPECT_EQ(counts->second, request.size());  // host -> stack
}

TEST_F(StreamCopy, HalfCloseTravelsTheOtherWayToo) {
  const std::string request(50000, 'r');
  const std::string answer(200000, 's');
  // The mirror case: P writes and half-closes first, and X answers only after seeing that end.
  io_.run([&]() -> awaitable<void> {
    auto w = co_await peer_->write_all(
        std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    EXPECT_TRUE(w);
    EXPECT_TRUE(peer_->shutdown_write());
    EXPECT_EQ(co_await x_read_all(), request);
    co_await asio::async_write(*outside_, asio::buffer(answer), asio::use_awaitable);
    outside_->shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await p_read_all(), answer);
  });
  auto counts = copy_.get();
  ASSERT_TRUE(counts) << counts.error().full();
  EXPECT_EQ(counts->first, request.size());
  EXPECT_EQ(counts->second, answer.size());
}

// A stream that reads endless bytes or never, and writes as told.
struct Stand {
  // Accept takes all bytes, Zero reports 0 bytes written, and Block waits forever.
  enum class Write { Accept, Zero, Block };
  // When false, read_some waits forever instead of handing out bytes.
  bool endless = true;
  Write write = Write::Accept;
  uint64_t handed = 0;  // bytes its reads gave out
  // Set at the start of write_some, before any blocking, so a test can see that the copy reached
  // the writer.
  bool writing = false;
  bool shut = false;

  // Fills the whole buffer with 7s and adds its size to handed, so handed is the total buffer
  // space the copy asked to read.
  awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) {
    if (!endless) co_await forever();
    std::fill(buf.begin(), buf.end(), uint8_t(7));
    handed += buf.size();
    co_return buf.size();
  }
  awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> data) {
    writing = true;
    if (write == Write::Block) co_await forever();
    co_return write == Write::Zero ? 0 : data.size();
  }
  awaitable<base::Result<void>> shutdown_write() {
    shut = true;
    co_return base::Result<void>{};
  }
  // A timer set to the maximum time point never expires, so only cancellation ends this wait.
  static awaitable<void> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
  }
};

// Polls every 1 ms until the flag is set; used as the losing-or-winning arm of an || race.
awaitable<void> until(const bool& flag) {
  while (!flag) co_await base::async::sleep(1ms);
}

TEST(StreamCopyStand, ABlockedWriterBoundsTheReads) {
  test_support::IoRunner io(1);
  Stand reader, writer;
  writer.write = Stand::Write::Block;
  io.run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The copy stops when the writer has blocked.
    co_await (copy_one_way(reader, writer) || until(writer.writing));
  });
  // Exactly one buffer of kStreamCopyBuffer bytes was read; the copy then waits on the blocked
  // write instead of reading further.
  EXPECT_EQ(reader.handed, kStreamCopyBuffer);
  EXPECT_FALSE(writer.shut);
}

TEST(StreamCopyStand, AWriterTakingNothingEndsTheCopyWithoutShuttingTheOther) {
  test_support::IoRunner io(1);
  Stand a, b;
  b.write = Stand::Write::Zero;
  b.endless = false;  // b -> a waits for data: cancelled by the error
  // The a-to-b direction fails because b's writes take 0 bytes. The copy returns kWriteZero and
  // cancels the waiting b-to-a direction.
  auto r = io.run([&] { return copy_bidirectional(a, b); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), kWriteZero);
  EXPECT_FALSE(a.shut);
  EXPECT_FALSE(b.shut);
}

}  // namespace
}  // namespace qel_core::utils
