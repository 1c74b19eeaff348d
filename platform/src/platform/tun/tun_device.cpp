#include "platform/tun/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/interfaces.h"

namespace platform::tun {

namespace {

// The largest packet a TUN/TAP device hands out (its MTU tops out at 65535
// plus a link header).
constexpr size_t kOverflow = 65536;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

base::Result<void> validate_name(std::string_view name) {
  if (name.empty()) return base::fail(base::ErrorKind::InvalidInput, "empty interface name");
  if (name.size() >= IFNAMSIZ) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "interface name \"{}\" is longer than {} bytes", name, IFNAMSIZ - 1);
  }
  if (name == "." || name == "..") {
    return base::failf(base::ErrorKind::InvalidInput, "invalid interface name \"{}\"", name);
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || std::isspace(u) || u < 0x20) {
      return base::failf(base::ErrorKind::InvalidInput, "invalid interface name \"{}\"", name);
    }
  }
  return {};
}

TunDevice::TunDevice(const boost::asio::any_io_executor& ex, int fd, int wfd, std::string name,
                     uint32_t index, Layer layer, netlink::RouteSocket nl)
    : reader_(ex, fd),
      writer_(ex, wfd),
      name_(std::move(name)),
      index_(index),
      layer_(layer),
      netlink_(std::move(nl)),
      overflow_(kOverflow) {}

TunDevice::~TunDevice() { close(); }

base::Result<std::shared_ptr<TunDevice>> TunDevice::open(const boost::asio::any_io_executor& ex,
                                                         const DeviceOptions& options) {
  if (options.name) {
    if (auto v = validate_name(*options.name); !v) return std::unexpected(std::move(v.error()));
  }
  auto nl = netlink::RouteSocket::open();
  if (!nl) return std::unexpected(std::move(nl.error()));

  Fd fd{::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return base::last_os_fail();
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>((options.layer == Layer::Tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  if (options.name) std::memcpy(ifr.ifr_name, options.name->data(), options.name->size());
  if (::ioctl(fd.fd, TUNSETIFF, &ifr) < 0) return base::last_os_fail();
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

  // The interface index is read on the netlink socket's side of things: the
  // calling thread is in the device's namespace, so the name lookup is too.
  auto index = interface_index(name);
  if (!index) return base::fail(base::ErrorKind::Other, "device disappeared after creation");

  if (options.mac && options.layer == Layer::Tap) {
    if (auto r = nl->set_mac(*index, *options.mac); !r)
      return std::unexpected(std::move(r.error()));
  }

  Fd wfd{::fcntl(fd.fd, F_DUPFD_CLOEXEC, 0)};
  if (wfd.fd < 0) return base::last_os_fail();
  int rfd = fd.release();
  int w = wfd.release();
  return std::shared_ptr<TunDevice>(
      new TunDevice(ex, rfd, w, std::move(name), *index, options.layer, std::move(*nl)));
}

base::Result<ReadBatch> TunDevice::read_batch(std::vector<base::TransmissionBuffer>& out,
                                              size_t max) {
  ReadBatch batch;
  if (!reader_.is_open()) return base::os_fail(EBADF);
  const int fd = reader_.native_handle();
  const size_t start = kReadHeadRoom - vnet_hdr_len_;
  std::optional<base::TransmissionBuffer> spare;
  while (batch.packets < max) {
    if (!spare) spare.emplace(base::TransmissionBuffer::for_overwrite(kReadBlock, start, start));
    auto store = spare->storage();
    iovec iov[2] = {{store.data() + start, store.size() - start},
                    {overflow_.data(), overflow_.size()}};
    ssize_t n = ::readv(fd, iov, 2);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        batch.would_block = true;
        return batch;
      }
      return base::last_os_fail();
    }
    auto len = static_cast<size_t>(n);
    if (len < vnet_hdr_len_) continue;
    len -= vnet_hdr_len_;
    if (len > kMaxPacket) {
      ++batch.oversized;
      batch.last_oversized = len;
      continue;  // the block is reused for the next read
    }
    if (auto r = spare->set_len(vnet_hdr_len_ + len); !r) return std::unexpected(r.error());
    if (vnet_hdr_len_ > 0) (void)spare->advance_head(vnet_hdr_len_);
    out.push_back(std::move(*spare));
    spare.reset();
    ++batch.packets;
  }
  return batch;
}

boost::asio::awaitable<base::Result<void>> TunDevice::wait_readable() {
  auto [ec] = co_await reader_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::fail(base::Error::from_code(ec));
  co_return base::Result<void>{};
}

base::Result<void> TunDevice::try_write(std::span<const uint8_t> packet) {
  if (!writer_.is_open()) return base::os_fail(EBADF);
  for (;;) {
    ssize_t n = ::write(writer_.native_handle(), packet.data(), packet.size());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return base::last_os_fail();
  }
}

boost::asio::awaitable<base::Result<void>> TunDevice::write(std::span<const uint8_t> packet) {
  for (;;) {
    auto r = try_write(packet);
    if (r || !(r.error().is_os(EAGAIN) || r.error().is_os(EWOULDBLOCK))) co_return r;
    auto [ec] = co_await writer_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return base::fail(base::Error::from_code(ec));
  }
}

void TunDevice::close() {
  boost::system::error_code ec;
  if (writer_.is_open()) writer_.close(ec);
  if (reader_.is_open()) reader_.close(ec);
}

}  // namespace platform::tun
