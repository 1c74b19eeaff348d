#include "platform/tun/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "platform/interfaces.h"
#include "platform/tun/vnet.h"

namespace platform::tun {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("platform::tun::tun_device");
  return log;
}

// The largest packet a TUN/TAP device hands out (its MTU tops out at 65535
// plus a link header); a super-packet is no larger.
constexpr size_t kOverflow = 65536;
// Data bytes a read block holds behind its head room.
constexpr size_t kBlockData = kReadBlock - kReadHeadRoom;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

bool is_fatal(int code) { return code == EBADF || code == EBADFD; }

// One packet read into `iov`: its length, or nothing when the queue is empty.
base::Result<std::optional<size_t>> read_packet(int fd, iovec (&iov)[2]) {
  for (;;) {
    const ssize_t n = ::readv(fd, iov, 2);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return base::last_os_fail();
  }
}

// One attached queue of the device named in `ifr` (where the kernel writes the
// name it chose), or the errno of the refusal.
std::expected<Fd, int> attach(ifreq& ifr) {
  Fd fd{::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return std::unexpected(errno);
  if (::ioctl(fd.fd, TUNSETIFF, &ifr) < 0) return std::unexpected(errno);
  return fd;
}

// Turns on what the kernel takes of the offloads, once for the whole device.
Offloads enable_offloads(int fd, const std::string& name) {
  Offloads on{.vnet_header = true};
  int size = static_cast<int>(vnet::kHeaderLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
    // The kernel's default is the same size; only a kernel that has no such
    // call refuses it, and it uses that default.
    SPDLOG_LOGGER_DEBUG(logger(), "{}: TUNSETVNETHDRSZ refused: {}", name, std::strerror(errno));
  }
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0) {
    on.checksum = on.tso = true;
  } else if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM) == 0) {
    on.checksum = true;
    SPDLOG_LOGGER_DEBUG(logger(), "{}: segmentation offload refused, checksum offload only", name);
  } else {
    SPDLOG_LOGGER_DEBUG(logger(), "{}: offloads refused: {}", name, std::strerror(errno));
  }
  return on;
}

}  // namespace

bool WriteResult::would_block() const {
  return error && (error->is_os(EAGAIN) || error->is_os(EWOULDBLOCK));
}

bool WriteResult::fatal() const { return error && is_fatal(error->os_code()); }

struct TunDevice::Queue {
  Queue(const boost::asio::any_io_executor& ex, int fd) : reader(ex), raw_fd(fd) {
    scratch.resize(kBlockData + kOverflow);
  }
  // Given the descriptor only when a coroutine first waits on the queue: a
  // descriptor the reactor knows wakes one of its threads for every packet
  // routed into the device, which a queue read by a worker thread of its
  // own pays for in latency and wake-ups.
  boost::asio::posix::stream_descriptor reader;
  int raw_fd;  // owned until `reader` takes it; valid until close
  std::atomic<bool> open{true};
  // A read lands in a pooled block and spills behind it into scratch[kBlockData..]:
  // an oversized packet is caught whole and dropped, a super-packet is made
  // contiguous at scratch[0..] and split from there.
  std::vector<uint8_t> scratch;
  // A super-packet split only in part; its bytes stay in `scratch`.
  std::optional<vnet::TcpSplit> pending;
  size_t next_segment = 0;
};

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

TunDevice::TunDevice(const boost::asio::any_io_executor& ex, std::vector<int> fds, int wfd,
                     std::string name, uint32_t index, Layer layer, Offloads offloads,
                     netlink::RouteSocket nl)
    : ex_(ex),
      writer_fd_(wfd),
      name_(std::move(name)),
      index_(index),
      layer_(layer),
      offloads_(offloads),
      netlink_(std::move(nl)) {
  queues_.reserve(fds.size());
  for (int fd : fds) queues_.push_back(std::make_unique<Queue>(ex, fd));
}

TunDevice::~TunDevice() { close(); }

base::Result<std::shared_ptr<TunDevice>> TunDevice::open(const boost::asio::any_io_executor& ex,
                                                         const DeviceOptions& options) {
  if (options.name) {
    if (auto v = validate_name(*options.name); !v) return std::unexpected(std::move(v.error()));
  }
  auto nl = netlink::RouteSocket::open();
  if (!nl) return std::unexpected(std::move(nl.error()));

  const size_t wanted = std::max<size_t>(options.queues, 1);
  bool multi = wanted > 1;
  // Attaching to a multi-queue device that already exists would silently
  // share it with its owner; such a name is opened the single-queue way,
  // which the kernel refuses while the device is in use.
  if (multi && options.name && interface_index(*options.name)) {
    SPDLOG_LOGGER_DEBUG(logger(), "{} exists already: opened with one queue", *options.name);
    multi = false;
  }
  bool vnet = options.offload && options.layer == Layer::Tun;

  ifreq ifr{};
  if (options.name) std::memcpy(ifr.ifr_name, options.name->data(), options.name->size());
  auto flags = [&] {
    int f = (options.layer == Layer::Tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI;
    if (multi) f |= IFF_MULTI_QUEUE;
    if (vnet) f |= IFF_VNET_HDR;
    return static_cast<short>(f);
  };
  ifr.ifr_flags = flags();
  auto first = attach(ifr);
  // EINVAL is how a kernel without one of the optional flags refuses it.
  if (!first && first.error() == EINVAL && multi) {
    SPDLOG_LOGGER_DEBUG(logger(), "multi-queue device refused: one queue");
    multi = false;
    ifr.ifr_flags = flags();
    first = attach(ifr);
  }
  if (!first && first.error() == EINVAL && vnet) {
    SPDLOG_LOGGER_DEBUG(logger(), "virtio-net header refused: no offloads");
    vnet = false;
    ifr.ifr_flags = flags();
    first = attach(ifr);
  }
  if (!first) return base::os_fail(first.error());
  // The kernel wrote the name it chose.
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  std::vector<Fd> fds;
  fds.push_back(std::move(*first));
  while (multi && fds.size() < wanted) {
    auto more = attach(ifr);
    if (!more) {
      SPDLOG_LOGGER_DEBUG(logger(), "{}: queue {} refused ({}): {} queues", name, fds.size(),
                          std::strerror(more.error()), fds.size());
      break;
    }
    fds.push_back(std::move(*more));
  }
  Offloads offloads;
  if (vnet) offloads = enable_offloads(fds[0].fd, name);

  // The interface index is read on the netlink socket's side of things: the
  // calling thread is in the device's namespace, so the name lookup is too.
  auto index = interface_index(name);
  if (!index) return base::fail(base::ErrorKind::Other, "device disappeared after creation");

  if (options.mac && options.layer == Layer::Tap) {
    if (auto r = nl->set_mac(*index, *options.mac); !r)
      return std::unexpected(std::move(r.error()));
  }

  Fd wfd{::fcntl(fds[0].fd, F_DUPFD_CLOEXEC, 0)};
  if (wfd.fd < 0) return base::last_os_fail();
  std::vector<int> raw;
  for (auto& f : fds) raw.push_back(f.release());
  return std::shared_ptr<TunDevice>(new TunDevice(ex, std::move(raw), wfd.release(),
                                                  std::move(name), *index, options.layer, offloads,
                                                  std::move(*nl)));
}

int TunDevice::queue_fd(size_t q) const {
  if (q >= queues_.size() || !queues_[q]->open.load(std::memory_order_acquire)) return -1;
  return queues_[q]->raw_fd;
}

base::Result<ReadBatch> TunDevice::read_batch(size_t q, std::vector<base::TransmissionBuffer>& out,
                                              size_t max) {
  ReadBatch batch;
  if (q >= queues_.size() || !queues_[q]->open.load(std::memory_order_acquire)) {
    return base::os_fail(EBADF);
  }
  auto& queue = *queues_[q];
  auto r = offloads_.vnet_header ? read_offload(queue, out, max, batch)
                                 : read_plain(queue, out, max, batch);
  if (!r) return std::unexpected(std::move(r.error()));
  return batch;
}

base::Result<void> TunDevice::read_plain(Queue& queue, std::vector<base::TransmissionBuffer>& out,
                                         size_t max, ReadBatch& batch) {
  const int fd = queue.raw_fd;
  std::optional<base::TransmissionBuffer> spare;
  while (batch.packets < max) {
    if (!spare) {
      spare.emplace(
          base::TransmissionBuffer::for_overwrite(kReadBlock, kReadHeadRoom, kReadHeadRoom));
    }
    auto store = spare->storage();
    iovec iov[2] = {{store.data() + kReadHeadRoom, kBlockData},
                    {queue.scratch.data() + kBlockData, kOverflow}};
    auto n = read_packet(fd, iov);
    if (!n) return std::unexpected(n.error());
    if (!*n) {
      batch.would_block = true;
      return {};
    }
    const size_t len = **n;
    if (len > kMaxPacket) {
      ++batch.oversized;
      batch.last_oversized = len;
      continue;  // the block is reused for the next read
    }
    if (auto r = spare->set_len(len); !r) return std::unexpected(r.error());
    out.push_back(std::move(*spare));
    spare.reset();
    ++batch.packets;
  }
  return {};
}

base::Result<void> TunDevice::read_offload(Queue& queue, std::vector<base::TransmissionBuffer>& out,
                                           size_t max, ReadBatch& batch) {
  const int fd = queue.raw_fd;
  // The header lands in the block's head room, right in front of the packet.
  constexpr size_t kStart = kReadHeadRoom - vnet::kHeaderLen;
  std::optional<base::TransmissionBuffer> spare;
  auto block = [&]() -> base::TransmissionBuffer& {
    if (!spare) {
      spare.emplace(base::TransmissionBuffer::for_overwrite(kReadBlock, kStart, kStart));
    }
    return *spare;
  };
  // Hands out the block holding `len` bytes at kReadHeadRoom.
  auto emit = [&](size_t len) -> base::Result<void> {
    auto& b = block();
    if (auto r = b.set_len(vnet::kHeaderLen + len); !r) return r;
    if (auto r = b.advance_head(vnet::kHeaderLen); !r) return r;
    out.push_back(std::move(b));
    spare.reset();
    ++batch.packets;
    return {};
  };
  while (batch.packets < max) {
    if (queue.pending) {
      auto& split = *queue.pending;
      while (batch.packets < max && queue.next_segment < split.count()) {
        auto store = block().storage();
        size_t n = split.write_segment(queue.next_segment++, store.subspan(kReadHeadRoom));
        if (auto r = emit(n); !r) return r;
      }
      if (queue.next_segment < split.count()) return {};
      queue.pending.reset();
      continue;
    }
    auto store = block().storage();
    iovec iov[2] = {{store.data() + kStart, vnet::kHeaderLen + kBlockData},
                    {queue.scratch.data() + kBlockData, kOverflow}};
    auto got = read_packet(fd, iov);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      batch.would_block = true;
      return {};
    }
    const size_t n = **got;
    if (n < vnet::kHeaderLen) continue;
    const auto header = vnet::read_header(store.subspan(kStart));
    const size_t len = n - vnet::kHeaderLen;
    if (header.gso_type == vnet::kGsoNone) {
      if (len > kMaxPacket) {
        ++batch.oversized;
        batch.last_oversized = len;
        continue;
      }
      if (header.flags & vnet::kFlagNeedsCsum) {
        if (!vnet::complete_checksum(header, store.subspan(kReadHeadRoom, len))) {
          ++batch.unsupported;
          continue;
        }
      }
      if (auto r = emit(len); !r) return r;
      continue;
    }
    if ((header.gso_type & ~vnet::kGsoEcn) != vnet::kGsoTcpV4) {
      ++batch.unsupported;
      continue;
    }
    // The segments are written over the block the packet began in: move that
    // part in front of the rest first, so the packet is whole in scratch.
    std::memcpy(queue.scratch.data(), store.data() + kReadHeadRoom, std::min(len, kBlockData));
    auto split = vnet::TcpSplit::plan(header, std::span(queue.scratch).first(len));
    if (!split) {
      ++batch.unsupported;
      continue;
    }
    if (split->segment_len(0) > kMaxPacket) {
      ++batch.oversized;
      batch.last_oversized = split->segment_len(0);
      continue;
    }
    ++batch.split;
    queue.pending = *split;
    queue.next_segment = 0;
  }
  return {};
}

boost::asio::awaitable<base::Result<void>> TunDevice::wait_readable(size_t q) {
  if (q >= queues_.size() || !queues_[q]->open.load(std::memory_order_acquire)) {
    co_return base::os_fail(EBADF);
  }
  auto& queue = *queues_[q];
  if (queue.pending) co_return base::Result<void>{};
  if (!queue.reader.is_open()) {
    boost::system::error_code ec;
    queue.reader.assign(queue.raw_fd, ec);
    if (ec) co_return base::fail(base::Error::from_code(ec));
  }
  auto [ec] = co_await queue.reader.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::fail(base::Error::from_code(ec));
  co_return base::Result<void>{};
}

base::Result<void> TunDevice::write_one(int fd, std::span<const uint8_t> packet) const {
  static constexpr std::array<uint8_t, vnet::kHeaderLen> kPlain{};
  iovec iov[2] = {{const_cast<uint8_t*>(kPlain.data()), kPlain.size()},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  const bool header = offloads_.vnet_header;
  for (;;) {
    ssize_t n = header ? ::writev(fd, iov, 2) : ::write(fd, packet.data(), packet.size());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return base::last_os_fail();
  }
}

WriteResult TunDevice::write_batch(size_t q, std::span<base::TransmissionBuffer> packets) {
  WriteResult result;
  if (q >= queues_.size() || !queues_[q]->open.load(std::memory_order_acquire)) {
    result.error = base::os_fail(EBADF).error();
    return result;
  }
  const int fd = queues_[q]->raw_fd;
  // Per thread rather than per queue: any thread may write on any queue.
  thread_local std::vector<uint8_t> scratch(vnet::kHeaderLen + vnet::kMaxSuperPacket);
  // Packets of a run the kernel refused as one go out one by one.
  size_t plain_until = 0;
  // Records an error; true when it ends the batch.
  auto failed = [&](base::Error e, size_t count) {
    const bool ends = e.is_os(EAGAIN) || e.is_os(EWOULDBLOCK) || is_fatal(e.os_code());
    if (!ends) result.dropped += count;
    if (!result.error || ends) result.error = std::move(e);
    return ends;
  };
  for (size_t i = 0; i < packets.size();) {
    size_t run = 1;
    if (offloads_.tso && i >= plain_until) run = vnet::coalescable(packets.subspan(i));
    if (run > 1) {
      size_t n = vnet::coalesce(packets.subspan(i, run), scratch);
      ssize_t w;
      do {
        w = ::write(fd, scratch.data(), n);
      } while (w < 0 && errno == EINTR);
      if (w >= 0) {
        result.written += run;
        result.coalesced += run;
        i += run;
        continue;
      }
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || is_fatal(code)) {
        failed(base::os_fail(code).error(), 0);
        return result;
      }
      plain_until = i + run;
      continue;
    }
    if (auto w = write_one(fd, packets[i].as_slice()); w) {
      ++result.written;
    } else if (failed(std::move(w.error()), 1)) {
      return result;
    }
    ++i;
  }
  return result;
}

namespace {

uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

size_t flow_queue(std::span<const uint8_t> p, size_t queues) {
  if (queues < 2 || p.size() < 20 || (p[0] >> 4) != 4) return 0;
  const size_t header = size_t(p[0] & 0x0f) * 4;
  const uint8_t protocol = p[9];
  uint32_t h = load_be32(&p[12]) * 0x9e3779b1u ^ load_be32(&p[16]) ^ protocol;
  const bool fragment = ((p[6] & 0x3f) | p[7]) != 0;
  if (!fragment && (protocol == 6 || protocol == 17) && header >= 20 && p.size() >= header + 4)
    h ^= load_be32(&p[header]) * 0x85ebca6bu;
  h *= 0x9e3779b1u;
  return size_t((uint64_t(h) * queues) >> 32);
}

WriteResult TunDevice::write_by_flow(std::span<base::TransmissionBuffer> packets) {
  // A key per packet fits a byte: the kernel allows 256 queues at most.
  const size_t queues = std::min<size_t>(queues_.size(), 256);
  if (layer_ != Layer::Tun || queues < 2 || packets.empty()) return write_batch(0, packets);
  // Per thread, like the write scratch: reused from batch to batch.
  thread_local std::vector<uint8_t> keys;
  thread_local std::vector<base::TransmissionBuffer> grouped;
  keys.resize(packets.size());
  bool one_queue = true;
  for (size_t i = 0; i < packets.size(); ++i) {
    keys[i] = uint8_t(flow_queue(packets[i].as_slice(), queues));
    one_queue = one_queue && keys[i] == keys[0];
  }
  if (one_queue) return write_batch(keys[0], packets);

  std::array<size_t, 256> counts{};
  for (const auto k : keys) ++counts[k];
  grouped.clear();
  for (size_t q = 0; q < queues && grouped.size() < packets.size(); ++q) {
    if (counts[q] == 0) continue;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (keys[i] == q) grouped.push_back(std::move(packets[i]));
    }
  }
  std::move(grouped.begin(), grouped.end(), packets.begin());
  grouped.clear();

  WriteResult result;
  size_t at = 0;
  for (size_t q = 0; q < queues && at < packets.size(); ++q) {
    const size_t n = counts[q];
    if (n == 0) continue;
    auto part = write_batch(q, packets.subspan(at, n));
    result.written += part.written;
    result.coalesced += part.coalesced;
    result.dropped += part.dropped;
    const bool ended = part.done() < n;
    if (part.error && (!result.error || ended)) result.error = std::move(part.error);
    if (ended) break;
    at += n;
  }
  return result;
}

base::Result<void> TunDevice::try_write(std::span<const uint8_t> packet) {
  const int fd = writer_fd_.load(std::memory_order_acquire);
  if (fd < 0) return base::os_fail(EBADF);
  return write_one(fd, packet);
}

boost::asio::awaitable<base::Result<void>> TunDevice::write(std::span<const uint8_t> packet) {
  for (;;) {
    auto r = try_write(packet);
    if (r || !(r.error().is_os(EAGAIN) || r.error().is_os(EWOULDBLOCK))) co_return r;
    // A full device queue is rare: the reactor sees the descriptor (a copy
    // of it) only for this wait, not for every packet of queue 0.
    boost::asio::posix::stream_descriptor waiter(ex_);
    {
      std::lock_guard lock(write_wait_mu_);
      const int fd = writer_fd_.load(std::memory_order_acquire);
      if (fd < 0) co_return base::os_fail(EBADF);
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) co_return base::last_os_fail();
      boost::system::error_code ec;
      waiter.assign(copy, ec);
      if (ec) {
        ::close(copy);
        co_return base::fail(base::Error::from_code(ec));
      }
      write_wait_ = &waiter;
    }
    auto [ec] = co_await waiter.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    {
      std::lock_guard lock(write_wait_mu_);
      write_wait_ = nullptr;
    }
    if (ec) co_return base::fail(base::Error::from_code(ec));
  }
}

void TunDevice::close() {
  boost::system::error_code ec;
  {
    std::lock_guard lock(write_wait_mu_);
    if (write_wait_ != nullptr) write_wait_->cancel(ec);
    if (const int fd = writer_fd_.exchange(-1); fd >= 0) ::close(fd);
  }
  for (auto& queue : queues_) {
    if (!queue->open.exchange(false)) continue;
    if (queue->reader.is_open()) {
      queue->reader.close(ec);
    } else {
      ::close(queue->raw_fd);
    }
    queue->pending.reset();
  }
}

}  // namespace platform::tun
