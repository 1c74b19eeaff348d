// TCP of the stack against the Linux kernel, through a TUN device in a
// namespace of the test's own: the kernel's sockets on one side, the stack's
// connections on the other, a shim between them that loses, duplicates,
// reorders or corrupts packets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <iostream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "netstack/ipv4_header.h"
#include "netstack/tcp_segment.h"
#include "support/eventually.h"
#include "support/tcp_tally.h"
#include "support/tun_harness.h"
#include "tcp_sim.h"

namespace netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::sin_of;
using support::TunHarness;

base::SocketAddr sa(const char* text, uint16_t port) {
  return base::SocketAddr(asio::ip::make_address_v4(text), port);
}

template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// `TunHarness::await` for results that cannot be built empty.
template <class T>
std::optional<base::Result<T>> await_result(TunHarness& h, asio::awaitable<base::Result<T>> a,
                                            std::chrono::seconds guard = 20s) {
  auto r = h.await(opt(std::move(a)), guard);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// A kernel TCP socket inside the namespace, with 60 s send and receive
// time-outs so a stuck transfer fails instead of hanging.
int kernel_socket(const TunHarness& h) {
  int fd = -1;
  h.ns().run_inside([&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (fd >= 0) {
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// A kernel listener on 10.99.0.1:8080 in the harness's namespace, for the
// connections the stack opens; -1 when it cannot be had.
int kernel_listener(const TunHarness& h, int backlog) {
  int fd = kernel_socket(h);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto at = sin_of("10.99.0.1", 8080);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, backlog) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int kernel_connect(const TunHarness& h, const char* ip, uint16_t port) {
  int fd = kernel_socket(h);
  auto to = sin_of(ip, port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Reads until the end of the stream; the bytes, or nothing on an error.
std::optional<std::vector<uint8_t>> recv_all(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (true) {
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k == 0) return out;
    if (k < 0) return std::nullopt;
    out.insert(out.end(), buf, buf + k);
  }
}

// Reads the stack's side of a connection until the end of the stream; the
// bytes, or nothing on an error or a read that waits longer than `guard`.
std::optional<std::vector<uint8_t>> stack_read_all(TunHarness& h, TcpStream s,
                                                   std::chrono::seconds guard = 20s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto r = h.await(s.read(buf), guard);
    if (!r || !*r) return std::nullopt;
    if (**r == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + long(**r));
  }
}

std::vector<uint8_t> payload(size_t n, size_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = testing::TcpSim::pattern(i + seed);
  return v;
}

// The stack side of the echo: every byte back, then FIN after the peer's FIN.
asio::awaitable<void> echo(TcpStream s) {
  std::vector<uint8_t> buf(16384);
  while (true) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) break;
    auto w = co_await s.write_all({buf.data(), *r});
    if (!w) co_return;
  }
  (void)s.shutdown_write();
}

struct Accepted {
  base::SocketAddr local, peer;
};

// Accepts `n` connections and echoes each; the addresses of the first.
asio::awaitable<void> serve_echo(TcpListener l, int n, std::shared_ptr<Accepted> first) {
  for (int i = 0; i < n; ++i) {
    auto a = co_await l.accept();
    if (!a) co_return;
    if (i == 0) *first = {a->stream.local_addr(), a->stream.peer_addr()};
    asio::co_spawn(co_await asio::this_coro::executor, echo(a->stream), asio::detached);
  }
}

struct EchoCase {
  const char* name;
  support::ShimConfig to_stack;
  support::ShimConfig to_kernel;
};

class TcpKernelEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(TcpKernelEcho, EightMegabytesComeBackIntact) {
  QEL_REQUIRE_NETNS();
  TunHarness::Options opts;
  opts.to_stack = GetParam().to_stack;
  opts.to_kernel = GetParam().to_kernel;
  auto h = TunHarness::start_or_fail(opts);
  ASSERT_TRUE(h);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  auto first = std::make_shared<Accepted>();
  asio::co_spawn(h->ctx(), serve_echo(*l, 1, first), asio::detached);
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const auto data = payload(8 << 20);
  std::thread writer([&] {
    send_all(fd, data.data(), data.size());
    shutdown(fd, SHUT_WR);
  });
  auto back = recv_all(fd);
  writer.join();
  ASSERT_TRUE(back) << std::strerror(errno) << "; stack: " << h->stack().tcp_connection_count();
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
  EXPECT_EQ(first->local, sa("192.168.77.5", 80));
  EXPECT_EQ(first->peer.address(), asio::ip::make_address("10.99.0.1"));
  EXPECT_LE(h->max_output_len(), h->stack().config().mtu);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Loss, TcpKernelEcho,
    ::testing::Values(EchoCase{"clean", {}, {}},
                      EchoCase{"loss2", {.loss = 0.02, .seed = 3}, {.loss = 0.02, .seed = 4}},
                      EchoCase{"loss10_reorder_dup",
                               {.loss = 0.10, .duplicate = 0.05, .reorder = 0.1, .seed = 5},
                               {.loss = 0.10, .duplicate = 0.05, .reorder = 0.1, .seed = 6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpKernel, WindowScalingAndMssAtMtu1280WithDelay) {
  QEL_REQUIRE_NETNS();
  TunHarness::Options opts;
  opts.stack.mtu = 1280;
  auto h = TunHarness::start_or_fail(opts);
  ASSERT_TRUE(h);
  // 50 ms on the way into the device when the kernel has netem; without it
  // the options and sizes are still checked, the in-flight amount is not.
  const bool delayed =
      h->ns().exec({"tc", "qdisc", "add", "dev", "tun0", "root", "netem", "delay", "50ms"}) == 0;
  // Kernels built without netem (this machine's kind among them) cannot
  // delay: the row then checks what it can instead of failing on the kernel.
  if (!delayed) std::cout << "[   NOTE   ] no netem in this kernel: run without the delay\n";
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  auto first = std::make_shared<Accepted>();
  asio::co_spawn(h->ctx(), serve_echo(*l, 1, first), asio::detached);
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // What the kernel took from the SYN-ACK.
  tcp_info info{};
  socklen_t il = sizeof info;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &il), 0);
  EXPECT_EQ(info.tcpi_snd_wscale, 4);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_WSCALE);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_SACK);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
  // The stack's MSS of 1240 less the 12 bytes of timestamps.
  EXPECT_EQ(info.tcpi_snd_mss, 1240u - 12u);
  const auto data = payload(4 << 20);
  uint32_t max_unacked = 0;
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min<size_t>(65536, data.size() - off);
      if (!send_all(fd, data.data() + off, n)) break;
      off += n;
      tcp_info ti{};
      socklen_t tl = sizeof ti;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0) {
        max_unacked = std::max(max_unacked, ti.tcpi_unacked);
      }
    }
    shutdown(fd, SHUT_WR);
  });
  auto back = recv_all(fd);
  writer.join();
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
  // More than 64 KiB was in flight at once: only a scaled window allows it.
  if (delayed) {
    EXPECT_GT(size_t(max_unacked) * info.tcpi_snd_mss, 65535u);
  }
  EXPECT_LE(h->max_output_len(), 1280u);
  close(fd);
}

TEST(TcpKernel, HalfCloseBothWays) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  // Kernel half-closes after its request and still gets the whole answer.
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0);
  auto acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  auto stream = (*acc)->stream;
  const char req[] = "request";
  ASSERT_TRUE(send_all(fd, reinterpret_cast<const uint8_t*>(req), 7));
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  const auto request = stack_read_all(*h, stream);
  ASSERT_TRUE(request);
  EXPECT_EQ(std::string(request->begin(), request->end()), "request");
  const auto answer = payload(300000);
  ASSERT_TRUE(h->await(stream.write_all(answer)).value_or(base::fail(base::ErrorKind::Other, "")));
  ASSERT_TRUE(stream.shutdown_write());
  auto back = recv_all(fd);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == answer);
  close(fd);

  // The stack half-closes: the kernel reads EOF and can still send.
  fd = kernel_connect(*h, "192.168.77.5", 81);
  ASSERT_GE(fd, 0);
  acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  stream = (*acc)->stream;
  ASSERT_TRUE(stream.shutdown_write());
  uint8_t c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  const auto late = payload(200000, 9);
  std::thread writer([&] {
    send_all(fd, late.data(), late.size());
    shutdown(fd, SHUT_WR);
  });
  const auto got = stack_read_all(*h, stream);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == late);
  close(fd);
}

TEST(TcpKernel, ResetBothWays) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  // The stack aborts: the kernel sees ECONNRESET.
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0);
  auto acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  (*acc)->stream.abort();
  uint8_t c;
  EXPECT_EQ(recv(fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(fd);
  // The kernel resets (SO_LINGER 0): a read on the stack fails.
  fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0);
  acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  close(fd);
  std::vector<uint8_t> buf(10);
  auto r = h->await((*acc)->stream.read(buf));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is_os(ECONNRESET)) << r->error().full();
}

TEST(TcpKernel, ZeroWindowHoldsTheSenderUntilTheStackReads) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0);
  auto acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  auto stream = (*acc)->stream;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // The stack does not read: the kernel fills its window and its own buffer.
  std::vector<uint8_t> sent;
  const auto chunk = payload(65536);
  bool blocked = false;
  for (int i = 0; i < 4000 && !blocked; ++i) {
    ssize_t k = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (k > 0) {
      sent.insert(sent.end(), chunk.begin(), chunk.begin() + k);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    pollfd p{fd, POLLOUT, 0};
    // Give the window a moment to close for good, then check once more.
    if (poll(&p, 1, 500) == 0) blocked = true;
  }
  ASSERT_TRUE(blocked) << "the kernel never stopped being writable";
  // Persist probes keep the connection alive while the window stays shut.
  std::this_thread::sleep_for(2s);
  fcntl(fd, F_SETFL, flags);
  shutdown(fd, SHUT_WR);
  const auto got = stack_read_all(*h, stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), sent.size());
  EXPECT_TRUE(*got == sent);
  close(fd);
}

tcp_info kernel_tcp_info(int fd) {
  tcp_info ti{};
  socklen_t tl = sizeof ti;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl);
  return ti;
}

// A kernel sender without timestamps sends full 1340-byte segments, which
// leave the stack's free space off the 16-byte unit of its window scale.
// The stack's reader pauses until the kernel is shut out and has probed
// the closed window, then resumes. A shut window that still offered a few
// bytes the buffer could not take had the kernel send them, see them
// dropped and retransmit them with a doubling time-out, seconds at a time;
// a closed window is probed instead, and the sender goes on as soon as
// the reader makes room, with nothing ever retransmitted on a link that
// loses nothing.
TEST(TcpKernel, APausedReaderCostsASenderWithoutTimestampsNoRetransmission) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->ns().exec({"sysctl", "-qw", "net.ipv4.tcp_timestamps=0"}), 0);
  // No tail-loss probes: the kernel sends one when an ACK is a few
  // milliseconds late, as on a loaded machine. The fault looked for, data
  // the stack refused, is resent by the time-out all the same.
  ASSERT_EQ(h->ns().exec({"sysctl", "-qw", "net.ipv4.tcp_early_retrans=0"}), 0);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  auto stream = (*acc)->stream;
  const tcp_info opened = kernel_tcp_info(fd);
  ASSERT_FALSE(opened.tcpi_options & TCPI_OPT_TIMESTAMPS);
  EXPECT_EQ(opened.tcpi_snd_mss, 1340u);

  const auto data = payload(4 << 20);
  std::atomic<size_t> queued{0};
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      const size_t n = std::min<size_t>(65536, data.size() - off);
      if (!send_all(fd, data.data() + off, n)) break;
      off += n;
      queued = off;
    }
    shutdown(fd, SHUT_WR);
  });
  // Paused: the kernel fills the stack's buffer and its own, then finds the
  // window closed and probes it, each probe backing the next off (or,
  // offered bytes that are then dropped, retransmits them).
  const bool shut_out = support::eventually(
      [&] {
        const tcp_info ti = kernel_tcp_info(fd);
        return ti.tcpi_backoff >= 2 || ti.tcpi_total_retrans > 0;
      },
      60s);
  ASSERT_TRUE(shut_out);
  EXPECT_LT(queued.load(), data.size());
  EXPECT_EQ(kernel_tcp_info(fd).tcpi_total_retrans, 0u);
  // Resumed.
  const auto got = stack_read_all(*h, stream, 60s);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  const tcp_info done = kernel_tcp_info(fd);
  EXPECT_EQ(done.tcpi_total_retrans, 0u);
  EXPECT_EQ(done.tcpi_backoff, 0u);
  close(fd);
}

TEST(TcpKernel, ActiveOpenFromAPeerAddressUnderLoss) {
  QEL_REQUIRE_NETNS();
  TunHarness::Options opts;
  opts.to_stack = {.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .seed = 21};
  opts.to_kernel = {.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .seed = 22};
  auto h = TunHarness::start_or_fail(opts);
  ASSERT_TRUE(h);
  int lfd = kernel_listener(*h, 8);
  ASSERT_GE(lfd, 0) << std::strerror(errno);
  const auto data = payload(2 << 20);
  std::optional<std::optional<base::Result<TcpStream>>> opened;
  std::thread opener([&] {
    opened.emplace(await_result(
        *h, h->stack().connect_tcp(sa("10.26.0.9", 50000), sa("10.99.0.1", 8080)), 60s));
  });
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  int cfd = accept(lfd, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_GE(cfd, 0);
  opener.join();
  ASSERT_TRUE(opened && *opened && **opened);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), "10.26.0.9");
  EXPECT_EQ(ntohs(from.sin_port), 50000);
  auto stream = ***opened;
  EXPECT_EQ(stream.local_addr(), sa("10.26.0.9", 50000));
  EXPECT_EQ(stream.peer_addr(), sa("10.99.0.1", 8080));
  std::thread writer([&] {
    timeval tv{60, 0};
    setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_all(cfd, data.data(), data.size());
    shutdown(cfd, SHUT_WR);
  });
  const auto got = stack_read_all(*h, stream, 60s);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  close(cfd);
  close(lfd);
}

TEST(TcpKernel, ClosedListenerRefusesConnections) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  {
    auto l = h->stack().listen_tcp();
    ASSERT_TRUE(l);
    l->close();
  }
  int fd = kernel_socket(*h);
  auto to = sin_of("192.168.77.5", 80);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);
}

TEST(TcpKernel, FiveHundredConcurrentConnectionsAndBackToNone) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  const int kConns = 500;
  auto first = std::make_shared<Accepted>();
  asio::co_spawn(h->ctx(), serve_echo(*l, kConns, first), asio::detached);
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    int fd = kernel_connect(*h, "192.168.77.5", uint16_t(1000 + i % 50));
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  EXPECT_EQ(h->stack().tcp_connection_count(), size_t(kConns));
  // 64 KiB through each, ten connections at a time on their own threads.
  const auto data = payload(64 * 1024);
  std::atomic<int> good{0};
  for (int base = 0; base < kConns; base += 50) {
    std::vector<std::thread> ts;
    for (int i = base; i < base + 50; ++i) {
      ts.emplace_back([&, fd = fds[size_t(i)]] {
        std::thread w([&] {
          send_all(fd, data.data(), data.size());
          shutdown(fd, SHUT_WR);
        });
        auto back = recv_all(fd);
        w.join();
        if (back && *back == data) ++good;
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(good.load(), kConns);
  for (int fd : fds) close(fd);
  // Every connection ended in order: none is left in the table.
  for (int i = 0; i < 500 && h->stack().tcp_connection_count() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h->stack().tcp_connection_count(), 0u);
  EXPECT_EQ(h->stack().tcp_half_open(), 0u);
}

TEST(TcpKernel, CorruptedSegmentsAreDroppedAndRecovered) {
  QEL_REQUIRE_NETNS();
  TunHarness::Options opts;
  opts.to_stack = {.corrupt = 0.02, .seed = 31};
  auto h = TunHarness::start_or_fail(opts);
  ASSERT_TRUE(h);
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  auto first = std::make_shared<Accepted>();
  asio::co_spawn(h->ctx(), serve_echo(*l, 1, first), asio::detached);
  int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0);
  const auto data = payload(1 << 20);
  std::thread writer([&] {
    send_all(fd, data.data(), data.size());
    shutdown(fd, SHUT_WR);
  });
  auto back = recv_all(fd);
  writer.join();
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
  EXPECT_GT(h->stack().stats().rx_bad_transport, 0u);
  close(fd);
}

using Clock = std::chrono::steady_clock;

// Reads into `out` until it holds `want` bytes; false at the end of the
// stream, on an error or when `deadline` passes first.
bool read_until(int fd, std::vector<uint8_t>& out, size_t want, Clock::time_point deadline) {
  std::vector<uint8_t> buf(65536);
  while (out.size() < want) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t k = recv(fd, buf.data(), std::min(buf.size(), want - out.size()), 0);
    if (k <= 0) return false;
    out.insert(out.end(), buf.begin(), buf.begin() + k);
  }
  return true;
}

struct RiseCase {
  const char* name;
  bool sack;
};
void PrintTo(const RiseCase& c, std::ostream* os) { *os << c.name; }

// The stack sends to a kernel reader that uses no TCP timestamps (as a
// Windows peer does not) while the path's round trip rises from about 4 ms
// to 600 ms, as when an overlay route moves from a direct path to a distant
// relay. With no timestamp echoed, the stack can time the path only from
// segments sent once; a time-out still set for the old round trip resends
// what is merely on its way. The resends are counted on the wire, where
// the stack's packets enter the path.
class TcpRoundTripRise : public ::testing::TestWithParam<RiseCase> {
 protected:
  static constexpr auto kBefore = 2ms;  // each way
  static constexpr auto kAfter = 300ms;

  void SetUp() override {
    QEL_REQUIRE_NETNS();
    h_ = TunHarness::start_or_fail();
    ASSERT_TRUE(h_);
    ASSERT_EQ(h_->ns().exec({"sysctl", "-qw", "net.ipv4.tcp_timestamps=0"}), 0);
    ASSERT_EQ(h_->ns().exec({"sysctl", "-qw",
                             GetParam().sack ? "net.ipv4.tcp_sack=1" : "net.ipv4.tcp_sack=0"}),
              0);
    h_->set_delay(kBefore, kBefore);
    auto l = h_->stack().listen_tcp();
    ASSERT_TRUE(l);
    listener_ = *l;
    fd_ = kernel_connect(*h_, "192.168.77.5", 80);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    auto acc = await_result(*h_, l->accept());
    ASSERT_TRUE(acc && *acc);
    stream_ = (*acc)->stream;
    const tcp_info ti = kernel_tcp_info(fd_);
    ASSERT_FALSE(ti.tcpi_options & TCPI_OPT_TIMESTAMPS);
    ASSERT_EQ(bool(ti.tcpi_options & TCPI_OPT_SACK), GetParam().sack);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  void raise_delay() {
    h_->set_delay(kAfter, kAfter);
    at_rise_ = h_->to_kernel_tcp();
    rise_time_ = Clock::now();
  }
  support::TcpTally::Count since_rise() const { return h_->to_kernel_tcp() - at_rise_; }
  double seconds_since_rise() const {
    return std::chrono::duration<double>(Clock::now() - rise_time_).count();
  }

  std::unique_ptr<TunHarness> h_;
  std::optional<TcpListener> listener_;
  std::optional<TcpStream> stream_;
  int fd_ = -1;
  support::TcpTally::Count at_rise_;
  Clock::time_point rise_time_;
};

TEST_P(TcpRoundTripRise, BulkResendsAtMostATenthOfWhatItSendsAfterTheRise) {
  auto data = std::make_shared<const std::vector<uint8_t>>(payload(8 << 20));
  asio::co_spawn(
      h_->ctx(),
      [](TcpStream s, std::shared_ptr<const std::vector<uint8_t>> d) -> asio::awaitable<void> {
        if (co_await s.write_all(*d)) (void)s.shutdown_write();
      }(*stream_, data),
      asio::detached);
  std::vector<uint8_t> got;
  // The rise comes once the first megabyte is through and the stack has
  // timed the short path, with the transfer in full flow.
  ASSERT_TRUE(read_until(fd_, got, 1 << 20, Clock::now() + 20s));
  raise_delay();
  const bool whole = read_until(fd_, got, data->size(), rise_time_ + 30s);
  const double took = seconds_since_rise();
  const auto after = since_rise();
  std::cout << "[ MEASURED ] after the rise: " << after.delivered_bytes << " bytes sent, "
            << after.resent_bytes << " resent in " << after.resent_segments << " segments, "
            << got.size() << " of " << data->size() << " read in " << took << " s\n";
  EXPECT_TRUE(whole) << got.size() << " of " << data->size() << " bytes within 30 s of the rise";
  if (whole) {
    EXPECT_TRUE(got == *data);
  }
  EXPECT_LE(after.resent_bytes * 10, after.delivered_bytes)
      << after.resent_bytes << " bytes resent of " << after.delivered_bytes;
}

TEST_P(TcpRoundTripRise, AMessageASecondIsResentAtMostTwiceAfterTheRise) {
  const auto msg = payload(100);
  std::vector<uint8_t> got;
  // One message at `at` (the pace of the traffic itself), read whole by the
  // kernel.
  auto exchange = [&](Clock::time_point at) {
    std::this_thread::sleep_until(at);
    auto w = h_->await(stream_->write_all(msg));
    return w && *w && read_until(fd_, got, got.size() + msg.size(), at + 20s);
  };
  auto next = Clock::now();
  for (int i = 0; i < 5; ++i, next += 200ms) ASSERT_TRUE(exchange(next)) << "message " << i;
  raise_delay();
  // One message a second: more than a round trip apart.
  const int kAfterRise = 12;
  next = Clock::now();
  for (int i = 0; i < kAfterRise; ++i, next += 1s) {
    ASSERT_TRUE(exchange(next)) << "message " << i << " after the rise";
  }
  // Every message acknowledged to the stack; what it resent until then,
  // and until the next message would have gone, counts.
  EXPECT_TRUE(support::eventually([&] {
    const auto c = h_->to_kernel_tcp();
    return c.acked_bytes == c.delivered_bytes;
  }));
  std::this_thread::sleep_until(next);
  const auto after = since_rise();
  std::cout << "[ MEASURED ] after the rise: " << after.resent_segments << " segments resent ("
            << after.resent_bytes << " bytes) for " << kAfterRise << " messages\n";
  EXPECT_EQ(after.delivered_bytes, kAfterRise * msg.size());
  EXPECT_LE(after.resent_segments, 2u);
}

INSTANTIATE_TEST_SUITE_P(NoTimestamps, TcpRoundTripRise,
                         ::testing::Values(RiseCase{"sack", true}, RiseCase{"no_sack", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Loses the first copy of the last bytes of one response the stack sends;
// the copies sent again pass. Set as the harness's to-kernel filter before
// the connection opens, so the sequence numbers are followed from the
// SYN-ACK on, and armed on the harness thread just before the response is
// written: it then starts right after the highest byte sent so far.
class TailDrop {
 public:
  void arm(uint32_t response_len, uint32_t tail_len) {
    std::lock_guard lock(mu_);
    end_ = high_ + response_len;
    tail_start_ = *end_ - tail_len;
    armed_at_ = Clock::now();
  }

  bool drop(std::span<const uint8_t> packet) {
    auto ip = parse_ipv4_header(packet, false);
    if (!ip || ip->proto != kProtoTcp) return false;
    auto tcp = parse_tcp(packet.subspan(ip->header_len, ip->payload_len()));
    if (!tcp) return false;
    std::lock_guard lock(mu_);
    if (tcp->has(tcp_flags::kSyn)) {
      high_ = tcp->seq + 1;
      return false;
    }
    const uint32_t len = uint32_t(tcp->payload.size());
    const uint32_t end = tcp->seq + len;
    // Only bytes never sent before make a first copy; a retransmission
    // carries none.
    const bool first_copy = len > 0 && seq_gt(end, high_);
    if (first_copy) high_ = end;
    if (len == 0 || !tail_start_ || !seq_gt(end, *tail_start_) || seq_gt(end, *end_)) {
      return false;
    }
    // When each copy of the tail leaves tells which of the sender's timers
    // brought it back.
    (first_copy ? dropped_at_ : resent_at_).push_back(Clock::now() - armed_at_);
    if (!first_copy) return false;
    dropped_bytes_ += len;
    ++dropped_segments_;
    return true;
  }

  uint32_t dropped_bytes() const {
    std::lock_guard lock(mu_);
    return dropped_bytes_;
  }
  int dropped_segments() const {
    std::lock_guard lock(mu_);
    return dropped_segments_;
  }
  // The times the tail's copies left, after the response was written.
  std::string timeline() const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    auto list = [&](const char* what, const std::vector<Clock::duration>& at) {
      out << what;
      for (auto d : at) out << " " << std::chrono::duration<double, std::milli>(d).count();
    };
    list("tail dropped at", dropped_at_);
    list(", resent at", resent_at_);
    out << " ms";
    return out.str();
  }

 private:
  mutable std::mutex mu_;
  uint32_t high_ = 0;  // one past the highest byte sent
  std::optional<uint32_t> tail_start_, end_;
  uint32_t dropped_bytes_ = 0;
  int dropped_segments_ = 0;
  Clock::time_point armed_at_;
  std::vector<Clock::duration> dropped_at_, resent_at_;
};

// Sends a request of `n` bytes from the kernel and reads it whole on the
// stack.
bool kernel_request(TunHarness& h, int fd, const TcpStream& s, size_t n) {
  const auto req = payload(n, 7);
  if (!send_all(fd, req.data(), req.size())) return false;
  std::vector<uint8_t> got(n);
  size_t have = 0;
  while (have < n) {
    auto r = h.await(s.read(std::span(got).subspan(have)));
    if (!r || !*r || **r == 0) return false;
    have += **r;
  }
  return got == req;
}

struct TailCase {
  const char* name;
  bool sack;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

// A response on a kept-alive connection (no FIN after it) whose last two
// segments are lost once, to a reader without timestamps: nothing reaches
// the reader after the hole, so it has nothing to report the loss by, SACK
// or not, and only the stack's own timers bring the tail back. The round
// trip is fixed and the stack has timed it on a few exchanges before, so
// the time to complete shows what recovering a tail costs in round trips.
class TcpTailLoss : public ::testing::TestWithParam<TailCase> {};

TEST_P(TcpTailLoss, AResponseWhoseLastTwoSegmentsAreLostCompletes) {
  QEL_REQUIRE_NETNS();
  constexpr auto kOneWay = 25ms;
  constexpr size_t kSegments = 20;
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->ns().exec({"sysctl", "-qw", "net.ipv4.tcp_timestamps=0"}), 0);
  ASSERT_EQ(h->ns().exec(
                {"sysctl", "-qw", GetParam().sack ? "net.ipv4.tcp_sack=1" : "net.ipv4.tcp_sack=0"}),
            0);
  h->set_delay(kOneWay, kOneWay);
  auto tail = std::make_shared<TailDrop>();
  h->set_to_kernel_filter([tail](std::span<const uint8_t> p) { return tail->drop(p); });
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  const int fd = kernel_connect(*h, "192.168.77.5", 80);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  auto acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  const TcpStream stream = (*acc)->stream;
  const tcp_info ti = kernel_tcp_info(fd);
  ASSERT_FALSE(ti.tcpi_options & TCPI_OPT_TIMESTAMPS);
  ASSERT_EQ(bool(ti.tcpi_options & TCPI_OPT_SACK), GetParam().sack);

  // A few small exchanges give the stack its round-trip estimate.
  const auto small = payload(100, 3);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(kernel_request(*h, fd, stream, 40)) << "exchange " << i;
    auto w = h->await(stream.write_all(small));
    ASSERT_TRUE(w && *w) << "exchange " << i;
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_until(fd, got, small.size(), Clock::now() + 20s)) << "exchange " << i;
    ASSERT_TRUE(got == small) << "exchange " << i;
  }

  // Without timestamps a data segment carries no options: the IPv4 and TCP
  // headers are all the MTU leaves out.
  const uint32_t seg = uint32_t(h->stack().config().mtu) - 40;
  auto response = std::make_shared<const std::vector<uint8_t>>(payload(kSegments * seg, 11));
  ASSERT_TRUE(kernel_request(*h, fd, stream, 40));
  const auto before = h->to_kernel_tcp();
  auto written = asio::co_spawn(
      h->ctx(),
      [](TcpStream s, std::shared_ptr<const std::vector<uint8_t>> r, std::shared_ptr<TailDrop> t,
         uint32_t tail_len) -> asio::awaitable<std::optional<Clock::time_point>> {
        t->arm(uint32_t(r->size()), tail_len);
        const auto at = Clock::now();
        if (!co_await s.write_all(*r)) co_return std::nullopt;
        co_return at;
      }(stream, response, tail, 2 * seg),
      asio::use_future);
  std::vector<uint8_t> got;
  const bool whole = read_until(fd, got, response->size(), Clock::now() + 20s);
  const auto done = Clock::now();
  ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
  const auto at = written.get();
  ASSERT_TRUE(at);
  const auto sent = h->to_kernel_tcp() - before;
  std::cout << "[ MEASURED ] " << GetParam().name << ": " << got.size() << " of "
            << response->size() << " bytes read "
            << std::chrono::duration<double, std::milli>(done - *at).count()
            << " ms after the write, round trip " << std::chrono::milliseconds(2 * kOneWay).count()
            << " ms; " << tail->dropped_segments() << " segments dropped, " << sent.resent_segments
            << " resent (" << sent.resent_bytes << " bytes); " << tail->timeline() << "\n";
  EXPECT_TRUE(whole) << got.size() << " of " << response->size() << " bytes within 20 s";
  if (whole) {
    EXPECT_TRUE(got == *response);
  }
  EXPECT_EQ(tail->dropped_segments(), 2);
  EXPECT_EQ(tail->dropped_bytes(), 2 * seg);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(NoTimestamps, TcpTailLoss,
                         ::testing::Values(TailCase{"sack", true}, TailCase{"no_sack", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the stack last told the kernel on each of its connections, read from
// its packets as they leave (keyed by the stack's port): the acknowledgment
// of the peer's SYN, where the peer's data starts, and the latest
// acknowledgment and window. Set as the harness's to-kernel filter; it
// drops nothing.
class StackAdvertised {
 public:
  struct Flow {
    uint32_t data_start = 0;
    uint32_t ack = 0;
    uint16_t window = 0;  // as sent, not scaled
  };

  bool see(std::span<const uint8_t> packet) {
    auto ip = parse_ipv4_header(packet, false);
    if (!ip || ip->proto != kProtoTcp) return false;
    auto tcp = parse_tcp(packet.subspan(ip->header_len, ip->payload_len()));
    if (!tcp || !tcp->has(tcp_flags::kAck) || tcp->has(tcp_flags::kRst)) return false;
    std::lock_guard lock(mu_);
    auto [it, first] = flows_.try_emplace(tcp->src_port);
    Flow& f = it->second;
    if (first) f.data_start = tcp->ack;
    if (!first && f.window == 0 && tcp->window != 0)
      reopened_[tcp->src_port].push_back(Clock::now());
    f.ack = tcp->ack;
    f.window = tcp->window;
    return false;
  }

  std::optional<Flow> flow(uint16_t port) const {
    std::lock_guard lock(mu_);
    auto it = flows_.find(port);
    if (it == flows_.end()) return std::nullopt;
    return it->second;
  }

  // When the stack first opened a shut window after `since`.
  std::optional<Clock::time_point> reopened(uint16_t port, Clock::time_point since) const {
    std::lock_guard lock(mu_);
    auto it = reopened_.find(port);
    if (it == reopened_.end()) return std::nullopt;
    for (auto t : it->second) {
      if (t >= since) return t;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint16_t, Flow> flows_;
  std::map<uint16_t, std::vector<Clock::time_point>> reopened_;
};

// How long the kernel waits after its latest zero-window probe before the
// next: its probe base (the time-out, at least 200 ms) doubled per probe
// that found the window still shut.
std::chrono::microseconds kernel_probe_gap(const tcp_info& ti) {
  return std::chrono::microseconds(int64_t(std::max<uint32_t>(ti.tcpi_rto, 200000))
                                   << ti.tcpi_backoff);
}

// The stack opens connections to a kernel server that sends a few
// megabytes on each, from a peer's address as the tunnel does. Each
// connection's reader stays paused until the stack has shut its window, the
// kernel's send is blocked and the kernel has backed its zero-window probes
// off so far that the next is at least `kProbeGap` away, then reads
// everything: the stack must tell the kernel of the room at once. A reader
// whose update never goes waits for that probe instead, so waiting for the
// back-off rather than for a fixed time makes a missed update cost the same
// few seconds on every connection, whenever its window shut. The kernel
// picks its initial sequence number at random, and whether the stack's
// window arithmetic goes wrong can hang on it: many connections, side by
// side, so the pause is paid once.
TEST(TcpKernel, ActiveOpensWhoseReaderDrainsAShutWindowResumeTheSenderAtOnce) {
  QEL_REQUIRE_NETNS();
  constexpr int kConns = 16;
  constexpr size_t kBytes = 4 << 20;
  constexpr uint16_t kFirstPort = 50100;
  // Three times the limit asserted below: on this fast path, the kernel's
  // fifth probe, 3.2 s after its fourth, about 3 s after the window shut.
  constexpr auto kProbeGap = 3s;
  constexpr auto kResumeLimit = 1s;
  // Each kernel sender's: small flights, so that the connections already
  // under way queue little ahead of a resumed one's first data.
  static constexpr int kSendBuffer = 16 << 10;
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  // What the kernel sends waits for the harness, busy with all the
  // connections at once, rather than being dropped by a full TUN queue and
  // waiting for the kernel's loss recovery, which under load can take
  // longer than the limit.
  auto queue = h->ns().ip({"link", "set", "tun0", "txqueuelen", "4096"});
  ASSERT_TRUE(queue) << queue.error().full();
  auto advertised = std::make_shared<StackAdvertised>();
  h->set_to_kernel_filter([advertised](std::span<const uint8_t> p) { return advertised->see(p); });
  int lfd = kernel_listener(*h, kConns);
  ASSERT_GE(lfd, 0) << std::strerror(errno);

  std::vector<std::future<std::optional<base::Result<TcpStream>>>> opening;
  for (int i = 0; i < kConns; ++i) {
    opening.push_back(
        asio::co_spawn(h->ctx(),
                       opt(h->stack().connect_tcp(sa("10.26.0.9", uint16_t(kFirstPort + i)),
                                                  sa("10.99.0.1", 8080))),
                       asio::use_future));
  }
  std::vector<int> server(kConns, -1);
  for (int i = 0; i < kConns; ++i) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const int fd = accept(lfd, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int k = ntohs(from.sin_port) - kFirstPort;
    ASSERT_TRUE(k >= 0 && k < kConns && server[size_t(k)] < 0) << ntohs(from.sin_port);
    server[size_t(k)] = fd;
  }
  close(lfd);
  std::vector<TcpStream> streams;
  for (auto& f : opening) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto s = f.get();
    ASSERT_TRUE(s && *s) << (s ? s->error().full() : "");
    streams.push_back(**s);
  }

  std::vector<std::vector<uint8_t>> data;
  std::vector<std::thread> writers;
  for (int i = 0; i < kConns; ++i) data.push_back(payload(kBytes, size_t(i) * 101));
  for (int i = 0; i < kConns; ++i) {
    writers.emplace_back([fd = server[size_t(i)], &d = data[size_t(i)]] {
      timeval tv{60, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
      send_all(fd, d.data(), d.size());
      shutdown(fd, SHUT_WR);
    });
  }

  struct Resume {
    bool shut = false;
    std::chrono::microseconds probe_gap{0};  // the kernel's, when the reader resumed
    uint32_t held = 0;                       // what the stack held then
    Clock::time_point resumed;
    std::optional<Clock::time_point> drained;    // what was held read
    std::optional<Clock::time_point> update;     // the stack's first window update after
    std::optional<Clock::time_point> first_new;  // the first byte sent after
    std::vector<uint8_t> got;
    bool ended = false;          // the stream ended in order
    uint32_t retransmitted = 0;  // by the kernel, segments
  };
  std::vector<Resume> resumes(kConns);
  std::vector<std::thread> readers;
  for (int i = 0; i < kConns; ++i) {
    readers.emplace_back([&, i] {
      Resume& r = resumes[size_t(i)];
      const uint16_t port = uint16_t(kFirstPort + i);
      const int fd = server[size_t(i)];
      r.shut = support::eventually(
          [&] {
            const auto f = advertised->flow(port);
            pollfd p{fd, POLLOUT, 0};
            return f && f->window == 0 && poll(&p, 1, 0) == 0 &&
                   kernel_probe_gap(kernel_tcp_info(fd)) >= kProbeGap;
          },
          60s);
      if (!r.shut) return;
      r.probe_gap = kernel_probe_gap(kernel_tcp_info(fd));
      const auto f = advertised->flow(port);
      r.held = f->ack - f->data_start;
      r.resumed = Clock::now();
      // Larger than the receive buffer: what is held comes in one read, and
      // nothing new can come before it has made room.
      std::vector<uint8_t> buf(1 << 20);
      while (true) {
        auto n = h->await(streams[size_t(i)].read(buf), 20s);
        if (!n || !*n) return;
        if (**n == 0) break;
        r.got.insert(r.got.end(), buf.begin(), buf.begin() + long(**n));
        if (!r.drained && r.got.size() >= r.held) r.drained = Clock::now();
        if (!r.first_new && r.got.size() > r.held) r.first_new = Clock::now();
      }
      r.ended = true;
      r.update = advertised->reopened(port, r.resumed);
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kConns; ++i) {
    resumes[size_t(i)].retransmitted = kernel_tcp_info(server[size_t(i)]).tcpi_total_retrans;
  }
  // A reader that failed leaves its writer blocked: unblock it.
  for (int fd : server) shutdown(fd, SHUT_RDWR);
  for (auto& t : writers) t.join();
  for (int fd : server) close(fd);

  auto ms_since = [](Clock::time_point from, std::optional<Clock::time_point> to) {
    return to ? std::chrono::duration<double, std::milli>(*to - from).count() : -1;
  };
  int stalled = 0;
  double slowest_ms = 0;
  for (int i = 0; i < kConns; ++i) {
    const Resume& r = resumes[size_t(i)];
    SCOPED_TRACE("connection from port " + std::to_string(kFirstPort + i));
    if (!r.shut) {
      ADD_FAILURE() << "the window never shut with the kernel backed off";
      continue;
    }
    // The sender's resume is timed from the read that made room: the
    // harness thread, busy with the connections already under way, can
    // take a while to serve that read, which no update could have beaten.
    const double ms = r.drained ? ms_since(*r.drained, r.first_new) : -1;
    std::cout << "[ MEASURED ] port " << kFirstPort + i << ": " << r.held
              << " bytes held, the kernel's next probe "
              << std::chrono::duration<double>(r.probe_gap).count()
              << " s away; after the reader resumed, held bytes read at "
              << ms_since(r.resumed, r.drained) << " ms, window update at "
              << ms_since(r.resumed, r.update) << " ms; first new data " << ms
              << " ms after the held bytes; " << r.got.size() << " of " << kBytes << " bytes, "
              << r.retransmitted << " segments resent\n";
    if (!r.first_new) {
      ADD_FAILURE() << "no new data after the resume";
      continue;
    }
    slowest_ms = std::max(slowest_ms, ms);
    if (ms >= std::chrono::duration<double, std::milli>(kResumeLimit).count()) ++stalled;
    EXPECT_LT(*r.first_new - *r.drained, kResumeLimit)
        << "first new data " << ms << " ms after the held bytes were read";
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.got == data[size_t(i)]);
  }
  std::cout << "[ MEASURED ] " << stalled << " of " << kConns << " connections stalled; slowest "
            << slowest_ms << " ms\n";
  ::testing::Test::RecordProperty("stalled", stalled);
  ::testing::Test::RecordProperty("slowest_resume_ms", int(slowest_ms));
}

// Follows the windows the stack announces on the harness's one connection,
// as its packets leave: when it first shut the window, and, once armed,
// drops the first packet that offers an open one, keeping the times of the
// ACKs that repeat it (no data, the same acknowledgment).
class FirstReopeningLost {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }

  bool drop(std::span<const uint8_t> packet) {
    auto ip = parse_ipv4_header(packet, false);
    if (!ip || ip->proto != kProtoTcp) return false;
    auto tcp = parse_tcp(packet.subspan(ip->header_len, ip->payload_len()));
    if (!tcp || !tcp->has(tcp_flags::kAck) || tcp->has(tcp_flags::kRst | tcp_flags::kSyn)) {
      return false;
    }
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (tcp->window == 0) {
      if (!shut_) shut_ = now;
      return false;
    }
    if (!armed_) return false;
    if (!dropped_) {
      dropped_ = now;
      dropped_ack_ = tcp->ack;
      return true;
    }
    const bool same = tcp->payload.empty() && tcp->ack == dropped_ack_;
    if (same && announced_.size() < 8) announced_.push_back(now);
    return false;
  }

  std::optional<Clock::time_point> shut() const {
    std::lock_guard lock(mu_);
    return shut_;
  }
  std::optional<Clock::time_point> dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  // The ACKs that repeated the dropped one, in ms after it.
  std::string announced() const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    for (auto t : announced_) {
      out << " " << std::chrono::duration<double, std::milli>(t - *dropped_).count();
    }
    return out.str();
  }

 private:
  mutable std::mutex mu_;
  bool armed_ = false;
  std::optional<Clock::time_point> shut_, dropped_;
  uint32_t dropped_ack_ = 0;
  std::vector<Clock::time_point> announced_;
};

struct PauseCase {
  const char* name;
  std::chrono::seconds pause;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

// The kernel sends to the stack, whose reader pauses until the window has
// been shut for a while, then drains it; the window update that read sends
// is lost on the way. Meanwhile the kernel probed the shut window with
// doubling gaps, so its next probe may be seconds away (after a 2 s pause
// about 1.3 s, after 8 s nearly 6 s; after long pauses up to two minutes),
// and a peer that never probes would wait for ever: the stack announces
// the open window again after its own time-out and a round trip.
class TcpLostWindowUpdate : public ::testing::TestWithParam<PauseCase> {};

TEST_P(TcpLostWindowUpdate, TheSenderResumesWithinASecondOfTheDrain) {
  QEL_REQUIRE_NETNS();
  constexpr size_t kBytes = 4 << 20;
  constexpr auto kResumeLimit = 1s;
  // The kernel's: it holds little beyond what the stack's window took.
  static constexpr int kSendBuffer = 16 << 10;
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto window = std::make_shared<FirstReopeningLost>();
  h->set_to_kernel_filter([window](std::span<const uint8_t> p) { return window->drop(p); });
  auto l = h->stack().listen_tcp();
  ASSERT_TRUE(l);
  const int fd = kernel_socket(*h);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  auto to = sin_of("192.168.77.5", 80);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  auto acc = await_result(*h, l->accept());
  ASSERT_TRUE(acc && *acc);
  const TcpStream stream = (*acc)->stream;
  const auto data = payload(kBytes, 5);
  std::thread writer([&] {
    send_all(fd, data.data(), data.size());
    shutdown(fd, SHUT_WR);
  });

  // The reader waits: the window shuts and the kernel's send blocks. The
  // pause is the reader's, counted from the shut window on, as the
  // kernel's probes are.
  const bool blocked = support::eventually(
      [&] {
        pollfd p{fd, POLLOUT, 0};
        return window->shut() && poll(&p, 1, 0) == 0;
      },
      20s);
  std::vector<uint8_t> got;
  size_t held = 0;
  std::optional<Clock::time_point> first_new;
  tcp_info paused{};
  if (blocked) {
    std::this_thread::sleep_until(*window->shut() + GetParam().pause);
    paused = kernel_tcp_info(fd);
    window->arm();
    // Larger than the receive buffer: everything held comes in one read,
    // whose window update is the packet lost.
    std::vector<uint8_t> buf(1 << 20);
    while (true) {
      auto n = h->await(stream.read(buf), 20s);
      if (!n || !*n || **n == 0) break;
      if (held == 0) held = **n;
      if (!first_new && got.size() == held) first_new = Clock::now();
      got.insert(got.end(), buf.begin(), buf.begin() + long(**n));
    }
  }
  // A reader that failed leaves the writer blocked: unblock it.
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  ASSERT_TRUE(blocked) << "the kernel was never shut out";
  const auto drained = window->dropped();
  ASSERT_TRUE(drained) << "no open window announced after the drain";
  ASSERT_TRUE(first_new) << "nothing sent after the drain";
  const auto resumed = std::chrono::duration<double, std::milli>(*first_new - *drained);
  std::cout << "[ MEASURED ] " << GetParam().name << ": " << held
            << " bytes held; the kernel's probes "
            << std::chrono::duration<double>(kernel_probe_gap(paused)).count()
            << " s apart at the drain; open window announced again at" << window->announced()
            << " ms; first new data " << resumed.count() << " ms after the lost update\n";
  ::testing::Test::RecordProperty("resume_ms", int(resumed.count()));
  EXPECT_LT(resumed, kResumeLimit)
      << "the sender resumed " << resumed.count() << " ms after the drain";
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(ReaderPauses, TcpLostWindowUpdate,
                         ::testing::Values(PauseCase{"pause_2s", 2s}, PauseCase{"pause_8s", 8s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netstack
