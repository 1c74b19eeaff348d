// Bulk TCP across a rise of the round trip, the user-space stack and Linux
// side by side, in network namespaces of the bench's own (needs root):
//  - the stack sends 8 MB to a kernel reader through a TUN device;
//  - a Linux sender sends the same to a kernel reader in a second
//    namespace, the two kernels' TUN devices joined by the same pump;
// both over a path whose delay is 2 ms each way until the reader has the
// first megabyte, then 300 ms each way, as when an overlay route moves from
// a direct path to a distant relay; plainly, and with the first segment of
// new data sent after the rise lost (a real loss amid a flight that is
// merely late). The kernels use no TCP timestamps (so the sender times the
// path only from segments it sent once); SACK on and off. Resent segments
// and bytes are counted on the wire, as the sender's packets enter the
// path (before the loss).
// Prints a line per case: "netstack rtt rise 2->300 ms, sack S, L: stack
// X s, K segments (N bytes, P%) resent; linux Y s, ...; ratio X/Y" (a
// transfer not done within a minute says how far it came).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "netstack/stack.h"
#include "support/tun_pump.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bench::Lane;
using bench::open_tun;
using bench::sh;
using bench::sin_of;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 8 << 20;
constexpr size_t kRiseAt = 1 << 20;  // read by the receiver
constexpr auto kBefore = 2ms;        // each way
constexpr auto kAfter = 300ms;
constexpr auto kLimit = 60s;

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d(kBytes, 0x5A);
  return d;
}

struct Run {
  double seconds = 0;  // from the established connection to the last byte read
  size_t received = 0;
  uint64_t resent = 0;
  uint64_t resent_segments = 0;
  int lost = 0;  // segments the path lost
};

void set_delay(Lane& a, Lane& b, Clock::duration d) {
  a.line.set_delay(d);
  b.line.set_delay(d);
}

void no_timestamps(const std::string& ns, bool sack) {
  sh("ip netns exec " + ns + " sysctl -qw net.ipv4.tcp_timestamps=0");
  sh("ip netns exec " + ns + " sysctl -qw net.ipv4.tcp_sack=" + (sack ? "1" : "0"));
}

// Reads the transfer from `fd` until it is whole or the limit has passed;
// `rise` is called once the first `kRiseAt` bytes are in, and then, with
// `lose`, the next segment of new data on `sender` (the lane the data
// comes through) is lost.
Run receive(int fd, const std::function<void()>& rise, Lane& sender, bool lose) {
  const auto start = Clock::now();
  std::vector<uint8_t> buf(256 * 1024);
  Run r;
  bool risen = false;
  while (r.received < kBytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + kLimit - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    r.received += size_t(n);
    if (!risen && r.received >= kRiseAt) {
      rise();
      if (lose) sender.lose_next_new = true;
      risen = true;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto count = sender.tally.count();
  r.resent = count.resent_bytes;
  r.resent_segments = count.resent_segments;
  r.lost = sender.lost;
  return r;
}

asio::awaitable<void> send_from_stack(netstack::TcpListener l) {
  auto a = co_await l.accept();
  if (!a) co_return;
  if (co_await a->stream.write_all(data())) (void)a->stream.shutdown_write();
}

// The stack sends to a kernel socket in the device's namespace.
Run stack_sends(bool sack, bool lose) {
  const std::string ns = "qbrstk";
  bench::TunSide t;
  t.start(open_tun(ns, "10.99.0.1/24", {"192.168.77.0/24"}), true);
  no_timestamps(ns, sack);
  set_delay(*t.to_stack, *t.to_kernel, kBefore);
  asio::co_spawn(t.ctx, send_from_stack(*t.stack->listen_tcp()), asio::detached);
  int fd = bench::socket_in(ns);
  auto to = sin_of("192.168.77.5", 80);
  Run r;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    r = receive(
        fd, [&] { set_delay(*t.to_stack, *t.to_kernel, kAfter); }, *t.to_kernel, lose);
  } else {
    std::perror("connect to the stack");
  }
  close(fd);
  t.stop();
  sh("ip netns del " + ns);
  return r;
}

// A Linux sender in one namespace to a kernel socket in another, the two
// devices joined by the same kind of pump.
Run linux_sends(bool sack, bool lose) {
  const std::string ns_a = "qbrla", ns_b = "qbrlb";
  bench::TunPath path;
  const int a = open_tun(ns_a, "10.97.0.1/24", {"10.97.1.0/24"});
  const int b = open_tun(ns_b, "10.97.1.1/24", {"10.97.0.0/24"});
  no_timestamps(ns_a, sack);
  no_timestamps(ns_b, sack);
  set_delay(path.a_to_b, path.b_to_a, kBefore);
  path.start(a, b);
  int lfd = bench::socket_in(ns_b);
  auto at = sin_of("10.97.1.1", 5001);
  bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  listen(lfd, 1);
  int cfd = bench::socket_in(ns_a);
  Run r;
  if (connect(cfd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    int afd = accept(lfd, nullptr, nullptr);
    std::thread sender([cfd] {
      timeval tv{std::chrono::seconds(kLimit).count(), 0};
      setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      const uint8_t* p = data().data();
      size_t left = data().size();
      while (left) {
        const ssize_t n = send(cfd, p, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
      }
      shutdown(cfd, SHUT_WR);
    });
    r = receive(
        afd, [&] { set_delay(path.a_to_b, path.b_to_a, kAfter); }, path.a_to_b, lose);
    close(afd);
    sender.join();
  } else {
    std::perror("connect between the kernels");
  }
  close(cfd);
  close(lfd);
  path.stop();
  sh("ip netns del " + ns_a);
  sh("ip netns del " + ns_b);
  return r;
}

std::string describe(const Run& r) {
  char text[160];
  const auto resent = static_cast<unsigned long long>(r.resent);
  const auto segments = static_cast<unsigned long long>(r.resent_segments);
  if (r.received < kBytes) {
    std::snprintf(text, sizeof text,
                  "not done in %.0f s (%zu of %zu bytes), %llu segments (%llu bytes) resent",
                  r.seconds, r.received, kBytes, segments, resent);
  } else {
    std::snprintf(text, sizeof text, "%.1f s, %llu segments (%llu bytes, %.1f%%) resent", r.seconds,
                  segments, resent, 100.0 * double(r.resent) / double(kBytes));
  }
  return text;
}

}  // namespace

int main() {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("netstack rtt bench: needs root and /dev/net/tun; skipped\n");
    return 0;
  }
  for (bool lose : {false, true}) {
    for (bool sack : {true, false}) {
      const Run stack = stack_sends(sack, lose);
      const Run linux = linux_sends(sack, lose);
      // A transfer that ended before the rise's loss could be made says so.
      const bool lost = !lose || (stack.lost == 1 && linux.lost == 1);
      std::printf(
          "netstack rtt rise %lld->%lld ms, sack %s, %s: stack %s; linux %s; ratio %s%.2f%s\n",
          static_cast<long long>(kBefore.count()), static_cast<long long>(kAfter.count()),
          sack ? "on" : "off", lose ? "one segment lost after the rise" : "plain",
          describe(stack).c_str(), describe(linux).c_str(), stack.received < kBytes ? ">" : "",
          linux.seconds > 0 ? stack.seconds / linux.seconds : 0.0,
          lost ? "" : " (the loss was not made)");
      std::fflush(stdout);
    }
  }
  return 0;
}
