// User-space stack TCP throughput against the kernel's, in network
// namespaces of the bench's own (needs root):
//  - one kernel TCP connection to 192.168.77.5:80 through a TUN device whose
//    packets a pump on one thread hands to the stack and back; the stack's
//    side reads (kernel to stack), then writes (stack to kernel);
//  - the same bulk transfer between two namespaces over a veth pair, the
//    kernel alone;
//  - connections the stack accepts per second.
// Prints "netstack tcp: X Mbit/s, kernel: Y Mbit/s, ratio R" and the
// CPU seconds per GB of the stack's process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "netstack/stack.h"
#include "support/tun_pump.h"

namespace {

namespace asio = boost::asio;
using bench::inside;
using bench::open_tun;
using bench::sh;
using bench::sin_of;
using bench::TunSide;
using Clock = std::chrono::steady_clock;

constexpr auto kDuration = std::chrono::seconds(3);

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Sends for `kDuration` on `fd`; the bytes sent.
size_t blast(int fd) {
  std::vector<uint8_t> buf(256 * 1024, 0x5A);
  size_t total = 0;
  auto end = Clock::now() + kDuration;
  while (Clock::now() < end) {
    ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    total += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  return total;
}

size_t drain(int fd) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t total = 0;
  while (true) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += size_t(n);
  }
  return total;
}

double mbits(size_t bytes, Clock::duration d) {
  return double(bytes) * 8 / 1e6 / std::chrono::duration<double>(d).count();
}

// ---- the kernel alone over veth ----

double kernel_veth() {
  sh("ip netns add qbk1");
  sh("ip netns add qbk2");
  sh("ip link add qbv1 netns qbk1 type veth peer name qbv2 netns qbk2");
  sh("ip -n qbk1 addr add 10.98.0.1/24 dev qbv1");
  sh("ip -n qbk2 addr add 10.98.0.2/24 dev qbv2");
  sh("ip -n qbk1 link set qbv1 up");
  sh("ip -n qbk2 link set qbv2 up");
  int lfd = -1, cfd = -1;
  inside("qbk2", [&] {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    auto a = sin_of("10.98.0.2", 5001);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 4);
  });
  inside("qbk1", [&] { cfd = socket(AF_INET, SOCK_STREAM, 0); });
  auto to = sin_of("10.98.0.2", 5001);
  if (connect(cfd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 0;
  int afd = accept(lfd, nullptr, nullptr);
  size_t got = 0;
  std::thread r([&] { got = drain(afd); });
  auto start = Clock::now();
  blast(cfd);
  r.join();
  auto d = Clock::now() - start;
  close(cfd);
  close(afd);
  close(lfd);
  sh("ip netns del qbk1");
  sh("ip netns del qbk2");
  return mbits(got, d);
}

// ---- the stack behind a TUN device ----

asio::awaitable<void> sink(netstack::TcpStream s, std::atomic<size_t>* got) {
  std::vector<uint8_t> buf(256 * 1024);
  while (true) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) co_return;
    *got += *r;
  }
}

asio::awaitable<void> source(netstack::TcpStream s, std::atomic<bool>* stop) {
  std::vector<uint8_t> buf(256 * 1024, 0x33);
  while (!*stop) {
    auto w = co_await s.write(buf);
    if (!w) co_return;
  }
  (void)s.shutdown_write();
}

asio::awaitable<void> serve(netstack::TcpListener l, std::atomic<size_t>* got,
                            std::atomic<bool>* stop, std::atomic<size_t>* accepted) {
  for (int i = 0;; ++i) {
    auto a = co_await l.accept();
    if (!a) co_return;
    ++*accepted;
    auto ex = co_await asio::this_coro::executor;
    if (i == 0) asio::co_spawn(ex, sink(a->stream, got), asio::detached);
    if (i == 1) asio::co_spawn(ex, source(a->stream, stop), asio::detached);
    // Later ones are closed at once (the accept-rate part).
  }
}

}  // namespace

int main() {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("netstack tcp bench: needs root and /dev/net/tun; skipped\n");
    return 0;
  }
  TunSide t;
  t.start(open_tun("qbstk", "10.99.0.1/24", {"192.168.77.0/24"}), false);
  std::atomic<size_t> got{0}, accepted{0};
  std::atomic<bool> stop{false};
  auto l = *t.stack->listen_tcp();
  asio::co_spawn(t.ctx, serve(l, &got, &stop, &accepted), asio::detached);

  auto connect_stack = [&] {
    int fd = bench::socket_in("qbstk");
    auto to = sin_of("192.168.77.5", 80);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      std::exit(2);
    }
    return fd;
  };

  // Kernel to stack.
  int fd = connect_stack();
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  size_t sent = blast(fd);
  while (got < sent && Clock::now() - start < kDuration * 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto d_in = Clock::now() - start;
  double cpu_in = cpu_seconds() - cpu0;
  double up = mbits(got, d_in);
  close(fd);

  // Stack to kernel.
  fd = connect_stack();
  cpu0 = cpu_seconds();
  start = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(kDuration);
    stop = true;
  });
  size_t down_bytes = drain(fd);
  stopper.join();
  auto d_out = Clock::now() - start;
  double cpu_out = cpu_seconds() - cpu0;
  double down = mbits(down_bytes, d_out);
  close(fd);

  // Accept rate: connect and close, one after another, from one thread
  // inside the namespace.
  size_t before = accepted;
  size_t opened = 0;
  double secs = 0;
  inside("qbstk", [&] {
    auto begin = Clock::now();
    auto to = sin_of("192.168.77.5", 80);
    while (Clock::now() - begin < std::chrono::seconds(2)) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++opened;
      close(c);
    }
    secs = std::chrono::duration<double>(Clock::now() - begin).count();
  });
  // Let the last handshakes reach the listener.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double rate = double(accepted - before) / secs;

  double kernel = kernel_veth();
  double stack_rate = (up + down) / 2;
  std::printf("kernel to stack: %.0f Mbit/s, %.2f CPU-s per GB\n", up,
              cpu_in / (double(got) / 1e9));
  std::printf("stack to kernel: %.0f Mbit/s, %.2f CPU-s per GB\n", down,
              cpu_out / (double(down_bytes) / 1e9));
  std::printf("netstack tcp: %.0f Mbit/s, kernel: %.0f Mbit/s, ratio %.2f\n", stack_rate, kernel,
              kernel > 0 ? stack_rate / kernel : 0.0);
  std::printf("netstack tcp accepts: %.0f connections/s (%zu opened)\n", rate, opened);

  t.stop();
  sh("ip netns del qbstk");
  return 0;
}
