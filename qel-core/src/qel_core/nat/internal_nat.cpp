#include "qel_core/nat/internal_nat.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/stack.h"
#include "platform/raw_icmp.h"
#include "platform/socket_options.h"

namespace qel_core::nat {

namespace asio = boost::asio;

namespace {

// The raw socket's set-up after it was opened; on failure the caller closes it.
base::Result<void> bind_raw(int fd, std::optional<uint32_t> outbound_index) {
  if (outbound_index) {
    if (auto r = platform::bind_to_interface(fd, outbound_index); !r) {
      return base::with_context(std::move(r), "bind ICMP socket to outbound interface failed");
    }
  }
  if (auto r = platform::bind_ipv4_any(fd); !r) {
    return base::with_context(std::move(r), "bind Socket ICMPV4 failed");
  }
  return platform::set_non_blocking(fd);
}

}  // namespace

InternalNat::InternalNat(std::shared_ptr<netstack::Stack> stack, asio::ip::icmp::socket icmp,
                         std::optional<uint32_t> outbound_index)
    : stack_(std::move(stack)), icmp_(std::move(icmp)), outbound_index_(outbound_index) {}

InternalNat::~InternalNat() {
  if (stack_) stack_->close();
}

base::Result<std::shared_ptr<InternalNat>> InternalNat::create(
    const asio::any_io_executor& ex, uint16_t mtu, std::optional<uint32_t> outbound_index) {
  auto stack = netstack::Stack::create(ex, netstack::StackConfig::with_mtu(mtu));
  if (!stack) return base::fail(std::move(stack.error()));
  auto fd = platform::open_raw_icmpv4();
  if (!fd) {
    (*stack)->close();
    return base::with_context(std::move(fd), "new Socket RAW ICMPV4 failed");
  }
  auto ready = bind_raw(*fd, outbound_index);
  asio::ip::icmp::socket sock(asio::make_strand(ex));
  boost::system::error_code ec;
  if (ready) sock.assign(asio::ip::icmp::v4(), *fd, ec);
  if (!ready || ec) {
    ::close(*fd);
    (*stack)->close();
    if (!ready) return base::fail(std::move(ready.error()));
    return base::fail(base::Error::from_code(ec));
  }
  return std::shared_ptr<InternalNat>(
      new InternalNat(std::move(*stack), std::move(sock), outbound_index));
}

asio::awaitable<void> InternalNat::close() {
  stack_->close();
  const auto home = co_await asio::this_coro::executor;
  // The socket's users run on its strand: close it there.
  co_await asio::dispatch(icmp_.get_executor(), asio::use_awaitable);
  boost::system::error_code ignored;
  icmp_.close(ignored);
  co_await asio::post(home, asio::use_awaitable);
}

}  // namespace qel_core::nat
