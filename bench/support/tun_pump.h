#pragma once
// TUN devices in network namespaces of a bench's own (needs root), and the
// pumps that carry their packets: to and from a user-space stack on one
// io_context thread, or from one device to another (a path between two
// kernels). A path may go through a `Lane` per direction, which delays its
// packets (by an amount that may change while traffic runs) and tallies the
// TCP its sender puts on it; without lanes the pump is as plain as it gets,
// so throughput figures measure the stack and not the pump.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/stack.h"
#include "support/addr_literals.h"
#include "support/delay_line.h"
#include "support/tcp_tally.h"

namespace bench {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs `fn` on a thread inside namespace `ns`.
inline void inside(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      std::exit(2);
    }
    close(fd);
    fn();
  });
  t.join();
}

using support::sin_of;

// Namespace `ns` made anew with a non-blocking TUN device "tun0" in it
// (MTU 1500, a long transmit queue), addressed `addr` and with `routes`
// into it; its descriptor. Exits when the device cannot be made.
inline int open_tun(const std::string& ns, const char* addr,
                    const std::vector<std::string>& routes) {
  sh("ip netns del " + ns);
  sh("ip netns add " + ns);
  int fd = -1;
  inside(ns, [&] {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
      std::perror("tun");
      std::exit(2);
    }
  });
  const std::string ip = "ip -n " + ns + " ";
  sh(ip + "link set tun0 mtu 1500");
  sh(ip + "addr add " + addr + " dev tun0");
  sh(ip + "link set tun0 up");
  sh(ip + "link set tun0 txqueuelen 5000");
  for (const auto& r : routes) sh(ip + "route add " + r + " dev tun0");
  return fd;
}

// A socket made inside namespace `ns`.
inline int socket_in(const std::string& ns, int type = SOCK_STREAM) {
  int fd = -1;
  inside(ns, [&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, 0); });
  return fd;
}

// One direction of a path: its delay, and what its sender put on it.
struct Lane {
  explicit Lane(boost::asio::any_io_executor ex) : line(std::move(ex)) {}
  support::DelayLine<std::vector<uint8_t>> line;
  support::TcpTally tally;
  // Set from any thread: the next packet that carries data never sent
  // before on this lane is lost (after the tally, as a capture ahead of
  // the loss would see it).
  std::atomic<bool> lose_next_new{false};
  std::atomic<int> lost{0};
};

// Releases what `lane` holds into TUN device `fd`.
inline boost::asio::awaitable<void> release_to_tun(Lane* lane, int fd) {
  co_await lane->line.run([fd](std::vector<uint8_t> p) -> boost::asio::awaitable<bool> {
    (void)::write(fd, p.data(), p.size());
    co_return true;
  });
}

// Takes a packet into `lane`; the packet back when it goes on at once.
inline std::optional<std::vector<uint8_t>> enter(Lane& lane, std::span<const uint8_t> pkt) {
  const bool lose = lane.lose_next_new.load();
  const uint64_t before = lose ? lane.tally.count().delivered_bytes : 0;
  lane.tally.sent(pkt);
  if (lose && lane.tally.count().delivered_bytes > before && lane.lose_next_new.exchange(false)) {
    ++lane.lost;
    return std::nullopt;
  }
  return lane.line.admit({pkt.begin(), pkt.end()});
}

// Calls `each` with every packet TUN device `fd` has, as they come, until
// what it returns (an awaitable) comes out false.
template <class Each>
boost::asio::awaitable<void> read_tun(int fd, Each each) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor tun(co_await asio::this_coro::executor, ::dup(fd));
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto [ec] = co_await tun.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (!co_await each(std::span<const uint8_t>(buf.data(), size_t(n)))) co_return;
    }
  }
}

// A stack behind a TUN device, run with its pump on one thread (one core).
struct TunSide {
  int fd = -1;
  boost::asio::io_context ctx;
  std::shared_ptr<netstack::Stack> stack;
  std::thread thread;
  std::unique_ptr<Lane> to_stack, to_kernel;  // none: no delay, no tally

  // Starts the stack (MTU 1500) and the pump behind `fd`; `lanes` puts a
  // delaying, tallying lane on each direction.
  void start(int tun_fd, bool lanes) {
    namespace asio = boost::asio;
    fd = tun_fd;
    stack = *netstack::Stack::create(ctx.get_executor(), netstack::StackConfig::with_mtu(1500));
    if (lanes) {
      to_stack = std::make_unique<Lane>(ctx.get_executor());
      to_kernel = std::make_unique<Lane>(ctx.get_executor());
      asio::co_spawn(ctx, to_stack->line.run([input = stack->input()](std::vector<uint8_t> p) {
        return delivered(input, std::move(p));
      }),
                     asio::detached);
      asio::co_spawn(ctx, release_to_tun(to_kernel.get(), fd), asio::detached);
    }
    if (lanes) {
      asio::co_spawn(ctx, read_tun(fd, [this](std::span<const uint8_t> p) { return into_lane(p); }),
                     asio::detached);
    } else {
      asio::co_spawn(ctx,
                     read_tun(fd, [input = stack->input()](
                                      std::span<const uint8_t> p) { return input.send(p); }),
                     asio::detached);
    }
    asio::co_spawn(ctx, stack_to_tun(), asio::detached);
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(ctx);
      ctx.run();
    });
  }

  void stop() {
    stack->close();
    ctx.stop();
    thread.join();
    close(fd);
  }

 private:
  static boost::asio::awaitable<bool> delivered(netstack::StackInput input,
                                                std::vector<uint8_t> p) {
    co_return bool(co_await input.send(p));
  }

  boost::asio::awaitable<bool> into_lane(std::span<const uint8_t> pkt) {
    auto now = enter(*to_stack, pkt);
    // Not `!now || co_await ...`: g++ 12 runs a co_await on the right of ||
    // even when the left side has decided.
    if (!now) co_return true;
    co_return bool(co_await stack->input().send(*now));
  }

  boost::asio::awaitable<void> stack_to_tun() {
    auto output = stack->output();
    while (true) {
      auto pkt = co_await output.recv();
      if (!pkt) co_return;
      auto s = pkt->as_slice();
      if (!to_kernel) {
        (void)::write(fd, s.data(), s.size());
      } else if (auto now = enter(*to_kernel, s)) {
        (void)::write(fd, now->data(), now->size());
      }
    }
  }
};

// Two kernels joined by TUN devices `a` and `b`, a lane each way, pumped on
// one thread.
struct TunPath {
  boost::asio::io_context ctx;
  Lane a_to_b{ctx.get_executor()};
  Lane b_to_a{ctx.get_executor()};
  std::thread thread;
  int a = -1, b = -1;

  void start(int fd_a, int fd_b) {
    namespace asio = boost::asio;
    a = fd_a;
    b = fd_b;
    for (auto [from, to, lane] : {std::tuple{a, b, &a_to_b}, std::tuple{b, a, &b_to_a}}) {
      asio::co_spawn(ctx, release_to_tun(lane, to), asio::detached);
      asio::co_spawn(ctx,
                     read_tun(from,
                              [lane, to](std::span<const uint8_t> p) -> asio::awaitable<bool> {
                                if (auto now = enter(*lane, p)) {
                                  (void)::write(to, now->data(), now->size());
                                }
                                co_return true;
                              }),
                     asio::detached);
    }
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(ctx);
      ctx.run();
    });
  }

  void stop() {
    ctx.stop();
    thread.join();
    close(a);
    close(b);
  }
};

}  // namespace bench
