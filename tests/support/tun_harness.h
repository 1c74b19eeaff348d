#pragma once
// Kernel harness for the user-space stack: a namespace of its own, a TUN
// device (IFF_TUN | IFF_NO_PI) opened inside it and addressed 10.99.0.1/24,
// routes 192.168.77.0/24 and 10.26.0.0/24 into the device, and a pump that
// carries packets TUN <-> stack through a shim that loses, duplicates,
// reorders or corrupts packets from a seeded random generator (the stack's
// packets pass a test's own filter first, when it sets one), then holds
// them for a one-way delay per direction that a test may change while
// traffic runs (none by default). What each side sends is tallied as a
// capture would (see `TcpTally`).
//
// The stack and the pump run on an io_context thread of the harness; tests
// drive kernel sockets from their own thread and stack endpoints through
// `await`.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.h"
#include "netstack/stack.h"
#include "support/addr_literals.h"
#include "support/delay_line.h"
#include "support/netns_util.h"
#include "support/tcp_tally.h"

namespace support {

struct ShimConfig {
  double loss = 0;       // probability a packet is dropped
  double duplicate = 0;  // probability a packet is sent twice
  double reorder = 0;    // probability a packet is held back behind the next one
  double corrupt = 0;    // probability the packet's last byte is flipped
  uint32_t seed = 1;
};

// Decides the fate of each packet passing one direction.
class Shim {
 public:
  explicit Shim(ShimConfig cfg) : cfg_(cfg), rng_(cfg.seed) {}
  // The packets to pass on now, in order, for one packet that arrived.
  std::vector<std::vector<uint8_t>> pass(std::vector<uint8_t> pkt);
  // A packet held back for reordering, released when nothing followed it.
  std::optional<std::vector<uint8_t>> flush();

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  ShimConfig cfg_;
  std::mt19937 rng_;
  std::optional<std::vector<uint8_t>> held_;
};

class TunHarness {
 public:
  struct Options {
    netstack::StackConfig stack;
    ShimConfig to_stack;   // kernel -> stack
    ShimConfig to_kernel;  // stack -> kernel
  };

  static base::Result<std::unique_ptr<TunHarness>> start(Options opts);
  // The harness, or null after a failed expectation that says why.
  static std::unique_ptr<TunHarness> start_or_fail(Options opts = {});
  ~TunHarness();

  const NetNs& ns() const { return ns_; }
  netstack::Stack& stack() { return *stack_; }
  boost::asio::io_context& ctx() { return ctx_; }

  // Runs `a` on the harness thread and waits for its result (nothing when
  // it has not finished within `guard`).
  template <class T>
  std::optional<T> await(boost::asio::awaitable<T> a,
                         std::chrono::seconds guard = std::chrono::seconds(20)) {
    auto f = boost::asio::co_spawn(ctx_, std::move(a), boost::asio::use_future);
    if (f.wait_for(guard) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // A UDP socket made inside the namespace (blocking, 5 s receive time-out,
  // large receive buffer).
  int udp_socket() const;

  // Largest packet the stack sent, and packets pumped each way.
  size_t max_output_len() const { return max_out_.load(); }
  uint64_t to_stack_count() const { return to_stack_.load(); }
  uint64_t to_kernel_count() const { return to_kernel_.load(); }

  // The one-way delay of each direction, for the packets that enter it from
  // now on; those already on their way keep theirs, and none overtakes
  // another. Callable from any thread while traffic runs.
  void set_delay(std::chrono::milliseconds to_stack, std::chrono::milliseconds to_kernel);

  // Drops the stack's packets (IPv4, header included) for which `drop` is
  // true, before the to-kernel shim: a loss chosen by content where the
  // shim's is chosen by chance. The stack has sent them, so they are
  // tallied. `drop` runs on the harness thread; null passes everything.
  void set_to_kernel_filter(std::function<bool(std::span<const uint8_t> packet)> drop);

  // TCP as sent by the kernel (towards the stack) and by the stack (towards
  // the kernel), counted where the sender's packets enter the path (before
  // the shim); what is acknowledged, when the acknowledgment reaches the
  // sender.
  TcpTally::Count to_stack_tcp() const { return to_stack_tally_.count(); }
  TcpTally::Count to_kernel_tcp() const { return to_kernel_tally_.count(); }

 private:
  TunHarness(NetNs ns, int tun_fd, std::shared_ptr<netstack::Stack> stack, Options opts);
  boost::asio::awaitable<void> kernel_to_stack();
  boost::asio::awaitable<void> stack_to_kernel();
  boost::asio::awaitable<void> flush_held();
  void write_tun(const std::vector<uint8_t>& pkt);
  // Hands a packet the to-stack shim passed to the stack, after its delay;
  // false once the stack is closed.
  boost::asio::awaitable<bool> into_stack(std::vector<uint8_t> pkt);

  NetNs ns_;
  int tun_fd_;
  boost::asio::io_context ctx_;
  std::shared_ptr<netstack::Stack> stack_;
  Shim to_stack_shim_;
  Shim to_kernel_shim_;
  DelayLine<std::vector<uint8_t>> to_stack_line_;
  DelayLine<std::vector<uint8_t>> to_kernel_line_;
  TcpTally to_stack_tally_;
  TcpTally to_kernel_tally_;
  std::mutex filter_mu_;
  std::function<bool(std::span<const uint8_t>)> to_kernel_filter_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> max_out_{0};
  std::atomic<uint64_t> to_stack_{0};
  std::atomic<uint64_t> to_kernel_{0};
  std::thread thread_;
};

}  // namespace support
