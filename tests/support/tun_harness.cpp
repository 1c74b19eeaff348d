/*
 * Sets up the kernel side of the stack tests and moves packets between a TUN device and the stack.
 * start creates a namespace, opens and configures tun0 inside it, creates the stack on the
 * harness's io_context, spawns the pump coroutines and only then starts the thread that runs them.
 * Kernel packets go: TUN read, to-stack shim, delay line, stack input. Stack packets go: stack
 * output, optional filter, to-kernel shim, delay line, TUN write. A 20 ms timer releases packets a
 * shim held back. Each direction's tally counts packets where they enter, and the opposite
 * direction's delivered packets feed it as acknowledgments.
 */
#include "support/tun_harness.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {

namespace asio = boost::asio;

// Loss is decided first; it returns nothing and does not release a held packet, which then waits
// for the next passed packet or for flush. Only one packet is held at a time. With A held for
// reordering, pass(B) returns {B, A}; if A was also duplicated, one copy of A went out at once and
// the other follows B. chance draws nothing for a zero probability, and reorder is drawn only when
// nothing is held, so the same seed and input give the same fates.
std::vector<std::vector<uint8_t>> Shim::pass(std::vector<uint8_t> pkt) {
  std::vector<std::vector<uint8_t>> out;
  if (chance(cfg_.loss)) return out;
  // Corruption happens before duplication and holding, so every copy passed on or held carries the
  // same flipped byte.
  if (chance(cfg_.corrupt) && !pkt.empty()) pkt.back() ^= 0x5A;
  int copies = chance(cfg_.duplicate) ? 2 : 1;
  if (!held_ && chance(cfg_.reorder)) {
    held_ = pkt;
    if (copies == 2) out.push_back(std::move(pkt));
    return out;
  }
  for (int i = 0; i < copies; ++i) out.push_back(pkt);
  if (held_) {
    out.push_back(std::move(*held_));
    held_.reset();
  }
  return out;
}

std::optional<std::vector<uint8_t>> Shim::flush() {
  // Moving from an optional leaves it engaged with an emptied vector; reset empties held_ so the
  // next pass may hold again.
  auto h = std::move(held_);
  held_.reset();
  return h;
}

// EXPECT_TRUE records a non-fatal failure carrying the error text, so the test goes on and must
// check the result for null.
std::unique_ptr<TunHarness> TunHarness::start_or_fail(Options opts) {
  auto h = start(std::move(opts));
  EXPECT_TRUE(h) << h.error().full();
  return h ? std::move(*h) : nullptr;
}

base::Result<std::unique_ptr<TunHarness>> TunHarness::start(Options opts) {
  auto ns = NetNs::create("qelstk");
  if (!ns) return base::fail(std::move(ns.error()));
  int fd = -1;
  std::string err;
  // The device is opened inside the namespace so tun0 and its routes belong to it; O_NONBLOCK lets
  // kernel_to_stack read until the queue is empty.
  bool entered = ns->run_inside([&] {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      err = std::string("open /dev/net/tun: ") + std::strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // ifr is zeroed, so copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
    std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      err = std::string("TUNSETIFF: ") + std::strerror(errno);
      close(fd);
      fd = -1;
    }
  });
  if (!entered) return base::fail(base::ErrorKind::Other, "cannot enter namespace");
  if (fd < 0) return base::fail(base::ErrorKind::Other, err);
  auto cleanup_fd = [&] { close(fd); };
  // The device MTU is taken from the stack's configuration, so the kernel and the stack use the
  // same MTU.
  std::string mtu = std::to_string(opts.stack.mtu);
  std::vector<std::vector<std::string>> steps = {
      {"link", "set", "tun0", "mtu", mtu},
      {"addr", "add", "10.99.0.1/24", "dev", "tun0"},
      {"link", "set", "tun0", "up"},
      {"route", "add", "192.168.77.0/24", "dev", "tun0"},
      {"route", "add", "10.26.0.0/24", "dev", "tun0"},
  };
  for (auto& s : steps) {
    if (auto r = ns->ip(s); !r) {
      cleanup_fd();
      return base::fail(std::move(r.error()));
    }
  }
  // Replies come from addresses behind the device: no reverse-path filter.
  for (const char* key : {"net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                          "net.ipv4.conf.tun0.rp_filter=0", "net.ipv6.conf.all.disable_ipv6=1"}) {
    // The sysctl results are not checked; a failure here does not make start fail.
    ns->exec({"sysctl", "-q", "-w", key});
  }
  // The harness is built before the stack because Stack::create needs the executor of the
  // harness's own ctx_.
  auto h = std::unique_ptr<TunHarness>(new TunHarness(std::move(*ns), fd, nullptr, opts));
  auto stack = netstack::Stack::create(h->ctx_.get_executor(), opts.stack);
  if (!stack) return base::fail(std::move(stack.error()));
  h->stack_ = *stack;
  // These coroutines run only once the thread below calls ctx_.run(). The two delay lines' run
  // loops hand delayed packets to into_stack and to write_tun.
  asio::co_spawn(h->ctx_, h->kernel_to_stack(), asio::detached);
  asio::co_spawn(h->ctx_, h->stack_to_kernel(), asio::detached);
  asio::co_spawn(h->ctx_, h->flush_held(), asio::detached);
  asio::co_spawn(h->ctx_, h->to_stack_line_.run([raw = h.get()](std::vector<uint8_t> p) {
    return raw->into_stack(std::move(p));
  }),
                 asio::detached);
  asio::co_spawn(
      h->ctx_,
      h->to_kernel_line_.run([raw = h.get()](std::vector<uint8_t> p) -> asio::awaitable<bool> {
        raw->write_tun(p);
        co_return true;
      }),
      asio::detached);
  // The work guard keeps run() from returning when no handler is pending, so only ctx_.stop() ends
  // the thread. The raw pointer stays valid because the destructor joins the thread before any
  // member goes.
  h->thread_ = std::thread([raw = h.get()] {
    auto guard = asio::make_work_guard(raw->ctx_);
    raw->ctx_.run();
  });
  return h;
}

// ctx_ is declared before the delay lines, so it is already constructed when they take its
// executor; reordering the members would break this.
TunHarness::TunHarness(NetNs ns, int tun_fd, std::shared_ptr<netstack::Stack> stack, Options opts)
    : ns_(std::move(ns)),
      tun_fd_(tun_fd),
      stack_(std::move(stack)),
      to_stack_shim_(opts.to_stack),
      to_kernel_shim_(opts.to_kernel),
      to_stack_line_(ctx_.get_executor()),
      to_kernel_line_(ctx_.get_executor()) {}

void TunHarness::set_delay(std::chrono::milliseconds to_stack,
                           std::chrono::milliseconds to_kernel) {
  to_stack_line_.set_delay(to_stack);
  to_kernel_line_.set_delay(to_kernel);
}

// The filter is replaced from a test thread while stack_to_kernel reads it on the harness thread,
// hence filter_mu_.
void TunHarness::set_to_kernel_filter(std::function<bool(std::span<const uint8_t>)> drop) {
  std::lock_guard lock(filter_mu_);
  to_kernel_filter_ = std::move(drop);
}

// stopping_ makes each loop leave at its next check. stack_ is released and the descriptor closed
// only after the thread has been joined, so a running pump never reaches them.
TunHarness::~TunHarness() {
  stopping_ = true;
  // Close the stack on its own thread, then let the loops wind down.
  asio::post(ctx_, [this] { stack_->close(); });
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  stack_.reset();
  if (tun_fd_ >= 0) close(tun_fd_);
}

int TunHarness::udp_socket() const {
  int fd = -1;
  // The socket is created inside the namespace so it uses tun0's addresses and routes; -1 is
  // returned when socket fails.
  ns_.run_inside([&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd >= 0) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Bursts of reassembled datagrams must not overflow the socket: a loss
    // there would be blamed on the stack.
    int size = 8 << 20;
    // 8 << 20 is 8 MiB. SO_RCVBUFFORCE may exceed the system maximum but needs CAP_NET_ADMIN, and
    // its result is not checked.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  return fd;
}

void TunHarness::write_tun(const std::vector<uint8_t>& pkt) {
  // A TUN write takes one whole packet; a full device queue drops it, as a
  // wire would.
  if (::write(tun_fd_, pkt.data(), pkt.size()) == ssize_t(pkt.size())) {
    ++to_kernel_;
    to_stack_tally_.returned(pkt);
  }
}

asio::awaitable<void> TunHarness::kernel_to_stack() {
  // Asio owns and closes the duplicate, not tun_fd_; it serves only for readiness waits, while the
  // reads go to tun_fd_ directly.
  asio::posix::stream_descriptor tun(ctx_, ::dup(tun_fd_));
  // 65536 bytes hold any IPv4 packet, and each read returns exactly one packet.
  std::vector<uint8_t> buf(65536);
  while (!stopping_) {
    auto [ec] = co_await tun.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    while (true) {
      // Non-blocking reads drain every queued packet after one wake-up; a -1 from an empty queue
      // ends the batch.
      ssize_t n = ::read(tun_fd_, buf.data(), buf.size());
      if (n <= 0) break;
      to_stack_tally_.sent({buf.data(), size_t(n)});
      for (auto& p : to_stack_shim_.pass({buf.begin(), buf.begin() + n})) {
        // An empty result means the delay line kept the packet; its run loop calls into_stack once
        // the delay has passed.
        auto now = to_stack_line_.admit(std::move(p));
        if (!now) continue;
        if (!co_await into_stack(std::move(*now))) co_return;
      }
    }
  }
}

asio::awaitable<bool> TunHarness::into_stack(std::vector<uint8_t> pkt) {
  ++to_stack_;
  // A packet reaching the stack may acknowledge TCP data the stack sent, so it feeds the to-kernel
  // tally's returned count.
  to_kernel_tally_.returned(pkt);
  co_return bool(co_await stack_->input().send(pkt));
}

asio::awaitable<void> TunHarness::stack_to_kernel() {
  std::vector<uint8_t> buf(2048);
  auto output = stack_->output();
  while (!stopping_) {
    // The packet lands 16 bytes into buf and n holds its length; an empty result ends the loop.
    auto n = co_await output.recv(buf, 16);
    if (!n) break;
    size_t len = *n;
    // Only this coroutine writes max_out_, so comparing and then storing needs no
    // compare-exchange.
    if (len > max_out_) max_out_ = len;
    const std::span<const uint8_t> sent(buf.data() + 16, len);
    to_kernel_tally_.sent(sent);
    {
      std::lock_guard lock(filter_mu_);
      // Filtered packets are tallied as sent but are never counted in to_kernel_ or shown to the
      // shim, so they draw no random numbers.
      if (to_kernel_filter_ && to_kernel_filter_(sent)) continue;
    }
    for (auto& p : to_kernel_shim_.pass({sent.begin(), sent.end()})) {
      if (auto now = to_kernel_line_.admit(std::move(p))) write_tun(*now);
    }
  }
}

asio::awaitable<void> TunHarness::flush_held() {
  asio::steady_timer t(ctx_);
  while (!stopping_) {
    // A held packet with no follower waits about 20 ms at most before release, and then still goes
    // through its direction's delay line.
    t.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (auto p = to_kernel_shim_.flush()) {
      if (auto now = to_kernel_line_.admit(std::move(*p))) write_tun(*now);
    }
    if (auto p = to_stack_shim_.flush()) {
      auto now = to_stack_line_.admit(std::move(*p));
      if (!now) continue;
      // Flushing stops once the stack is closed.
      if (!co_await into_stack(std::move(*now))) break;
    }
  }
}

}  // namespace support
