// The instance's virtual device against a real kernel: creation and its
// error texts, the read and write loops, the address and the system routes.
// Each test works in a network namespace of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "qel_core/core/task_group.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/tun/device.h"
#include "qel_core/tun/device_backend_linux.h"
#include "qel_core/tun/loops.h"
#include "qel_core/tun/system_routes.h"
#include "support/addr_literals.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/netns_util.h"

namespace {

using namespace std::chrono_literals;
using qel_core::context::DeviceMode;
using qel_core::context::InputRoute;
using qel_core::core::DeviceSettings;
using qel_core::tun::LinuxDevice;

using support::ip;
InputRoute route(const char* net, const char* via) {
  return InputRoute{ip(via), *base::Ipv4Net::parse(net)};
}

// Internet checksum: big-endian 16-bit words are summed, carries are folded back in, and the
// result is inverted. For example, a sum of 0x1FFFE folds to 0xFFFF. Only used on the 20-byte
// header, so the odd-byte case never arises here.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet from 10.77.0.2:5000 to 10.77.0.1:`dport` in a device buffer.
base::TransmissionBuffer udp_packet(uint16_t dport, std::string_view payload) {
  // 28 bytes = 20 for the IPv4 header without options + 8 for the UDP header; the payload follows.
  std::vector<uint8_t> p(28 + payload.size());
  // Version 4 in the high nibble, header length 5 words (20 bytes) in the low one.
  p[0] = 0x45;
  // Total length in big-endian order, e.g. "one" gives 31 bytes.
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  // Protocol 17 is UDP.
  p[9] = 17;
  ip("10.77.0.2").write_bytes(&p[12]);
  ip("10.77.0.1").write_bytes(&p[16]);
  // Computed while bytes 10 and 11 are still zero, as the checksum rule requires, so the result
  // can be stored as is.
  uint16_t c = ip_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = 5000 >> 8;
  p[21] = 5000 & 0xFF;
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  // UDP length covers its own header: "one" gives 11. The UDP checksum stays zero, which IPv4
  // takes as "none".
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  base::TransmissionBuffer b(2048, 16, 16);
  // A failed append would leave an empty buffer; EXPECT makes that show up in the test rather than
  // as a silent empty write.
  EXPECT_TRUE(b.append(p));
  return b;
}

// Records what the read loop hands over.
class RecordingHandler : public qel_core::tun::OutboundHandler {
 public:
  // With `batch`, tun mode reads through device workers and their stages.
  explicit RecordingHandler(bool batch = false) : batch_(batch) {}
  std::unique_ptr<qel_core::tun::OutboundBatch> make_batch(
      const boost::asio::any_io_executor&) override {
    // A null stage keeps tun mode on the per-packet `process` path, so `through_stage` stays 0.
    if (!batch_) return nullptr;
    return std::make_unique<Stage>(*this);
  }
  boost::asio::awaitable<base::Result<void>> process(base::TransmissionBuffer packet) override {
    record(packet);
    co_return base::Result<void>{};
  }
  // Tap-mode frames. Returning an empty optional means no reply frame is written back to the
  // device.
  boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>> process_ethernet(
      base::TransmissionBuffer frame) override {
    record(frame);
    co_return std::optional<base::TransmissionBuffer>{};
  }
  // Packets seen by a device worker's stage rather than the coroutine loop.
  size_t through_stage() {
    std::lock_guard lock(mu_);
    return through_stage_;
  }
  // The UDP payload lengths seen, once `n` UDP packets have arrived (or what
  // there is after the guard time).
  std::vector<size_t> wait_udp(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return udp_.size() >= n; });
    return udp_;
  }
  size_t head_of_first() {
    std::lock_guard lock(mu_);
    return first_head_;
  }

 private:
  // Called from the coroutine loop and from worker stages alike, hence the mutex around every
  // field.
  void record(const base::TransmissionBuffer& b) {
    auto s = b.as_slice();
    std::lock_guard lock(mu_);
    // Overwritten on each call until the first UDP packet is recorded, so it ends up as the head
    // of that packet's buffer. If no UDP arrives, it is the head of whatever packet came last.
    if (udp_.empty()) first_head_ = b.head();
    // Only IPv4 UDP counts, and the payload length assumes a 20-byte header: a 38-byte packet
    // records 10. Other traffic the kernel writes to the device is ignored.
    if (s.size() >= 28 && (s[0] >> 4) == 4 && s[9] == 17) udp_.push_back(s.size() - 28);
    cv_.notify_all();
  }
  // The batch stage workers call. Each packet goes through `record` like the loop's, then the
  // stage counter is raised.
  struct Stage : qel_core::tun::OutboundBatch {
    explicit Stage(RecordingHandler& h) : handler(h) {}
    void process(std::span<base::TransmissionBuffer> packets) override {
      for (const auto& p : packets) {
        handler.record(p);
        // Taken after `record` has released the lock, not nested inside it, so the non-recursive
        // mutex is never locked twice.
        std::lock_guard lock(handler.mu_);
        ++handler.through_stage_;
      }
    }
    RecordingHandler& handler;
  };

  bool batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  // UDP payload lengths in arrival order; the tests compare them as a sequence.
  std::vector<size_t> udp_;
  size_t first_head_ = 0;
  size_t through_stage_ = 0;
};

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new namespace, so devices, addresses and routes never leak between tests.
    QEL_REQUIRE_NETNS();
    auto ns = support::NetNs::create("qdev");
    ASSERT_TRUE(ns) << ns.error().full();
    ns_.emplace(std::move(*ns));
  }

  // Creation runs inside the namespace so the device appears there. The preset failure is what
  // returns if the lambda never runs.
  base::Result<std::shared_ptr<LinuxDevice>> create(DeviceSettings s) {
    base::Result<std::shared_ptr<LinuxDevice>> r = base::fail(base::ErrorKind::Other, "not run");
    ns_->run_inside([&] { r = qel_core::tun::create_device(io_.io().get_executor(), s); });
    return r;
  }
  std::shared_ptr<LinuxDevice> tun_device(uint16_t mtu = 1380) {
    DeviceSettings s;
    s.name = "qtun0";
    s.mtu = mtu;
    auto d = create(s);
    EXPECT_TRUE(d) << d.error().full();
    if (!d) return nullptr;
    EXPECT_TRUE((*d)->set_ip(ip("10.77.0.1"), 24));
    return *d;
  }
  // The command's exit status is ignored; callers only search the text.
  std::string sh(std::vector<std::string> argv) {
    std::string out;
    ns_->exec(std::move(argv), &out);
    return out;
  }
  int udp_socket(uint16_t port) {
    int fd = -1;
    ns_->run_inside([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(ip("10.77.0.1").value());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  }
  static void send_udp(int fd, size_t len) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    sa.sin_addr.s_addr = htonl(ip("10.77.0.2").value());
    std::vector<uint8_t> data(len, 0x5A);
    ASSERT_EQ(::sendto(fd, data.data(), len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)),
              ssize_t(len));
  }
  static std::string recv_text(int fd) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n < 0 ? std::string("<none>") : std::string(buf, size_t(n));
  }

  test_support::IoRunner io_{2};
  std::optional<support::NetNs> ns_;
};

// ---------------------------------------------------------------- creation

class TunDevice : public DeviceFixture {};

TEST_F(TunDevice, ModeNoOpensNothing) {
  DeviceSettings s;
  // No mode has nothing to open; the error comes before any system call.
  s.mode = DeviceMode::No;
  auto r = create(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "cannot create a device in no mode");
}

TEST_F(TunDevice, TapTakesTheMacOfItsAddressAndTheMtu) {
  DeviceSettings s;
  s.name = "qtap0";
  s.mode = DeviceMode::Tap;
  s.mtu = 1400;
  s.mac = qel_core::core::mac_from_ipv4(ip("10.26.0.5"));
  auto d = create(s);
  ASSERT_TRUE(d) << d.error().full();
  auto out = sh({"ip", "link", "show", "qtap0"});
  EXPECT_NE(out.find("link/ether 02:00:0a:1a:00:05"), std::string::npos) << out;
  EXPECT_NE(out.find("mtu 1400"), std::string::npos) << out;
  // The ",UP" flag shows creation also brings the link up.
  EXPECT_NE(out.find(",UP"), std::string::npos) << out;
  EXPECT_EQ((*d)->name(), "qtap0");
}

TEST_F(TunDevice, BadNameOrMtuLeavesNoDevice) {
  DeviceSettings s;
  // Linux interface names are at most 15 characters; this one has 21.
  s.name = "this-name-is-too-long";
  auto r = create(s);
  ASSERT_FALSE(r);
  // `rfind(prefix, 0) == 0` checks only that the text starts with the prefix; the OS detail
  // follows it.
  EXPECT_EQ(r.error().full().rfind("创建 TUN 失败: ", 0), 0u) << r.error().full();
  // The kernel refuses '/' in interface names.
  s.name = "a/b";
  EXPECT_FALSE(create(s));

  s.name = "qtun0";
  s.mtu = 10;  // below what the kernel takes
  r = create(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full().rfind("设置MTU失败: ", 0), 0u) << r.error().full();
  // A nonzero exit from `ip link show` means no such link: a failed MTU step removes the device it
  // had just created.
  EXPECT_NE(ns_->exec({"ip", "link", "show", "qtun0"}), 0);
  // The name is free again.
  s.mtu = 1380;
  EXPECT_TRUE(create(s));
}

TEST_F(TunDevice, AddressIsSetOnceAndReplacesTheOldOne) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->recorded_address(), base::Ipv4Net::parse("10.77.0.1/24"));
  // Same address and prefix as recorded: success with no change made.
  EXPECT_TRUE(dev->set_ip(ip("10.77.0.1"), 24));  // unchanged: nothing done
  // Another subnet: the old address is removed, not kept beside the new one.
  ASSERT_TRUE(dev->set_ip(ip("10.78.0.9"), 16));
  auto out = sh({"ip", "-4", "addr", "show", "qtun0"});
  EXPECT_NE(out.find("inet 10.78.0.9/16"), std::string::npos) << out;
  EXPECT_EQ(out.find("10.77.0.1"), std::string::npos) << out;
  // In the same subnet the new address is the old one's secondary until
  // the old one goes; it stays.
  ASSERT_TRUE(dev->set_ip(ip("10.78.0.10"), 16));
  out = sh({"ip", "-4", "addr", "show", "qtun0"});
  EXPECT_NE(out.find("inet 10.78.0.10/16"), std::string::npos) << out;
  EXPECT_EQ(out.find("10.78.0.9/"), std::string::npos) << out;
  EXPECT_EQ(dev->recorded_address(), base::Ipv4Net::parse("10.78.0.10/16"));
}

// An address the kernel refuses (a prefix longer than 32 bits) leaves the
// old one on the device and in the record; asking for the old one again
// finds both agreeing.
TEST_F(TunDevice, ARefusedAddressLeavesTheOldOne) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  // A 33-bit prefix cannot be valid for IPv4, so the kernel refuses it.
  auto r = dev->set_ip(ip("10.78.0.9"), 33);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full().rfind("设置IP失败: ", 0), 0u) << r.error().full();
  auto out = sh({"ip", "-4", "addr", "show", "qtun0"});
  EXPECT_NE(out.find("inet 10.77.0.1/24"), std::string::npos) << out;
  EXPECT_EQ(out.find("10.78.0.9"), std::string::npos) << out;
  EXPECT_EQ(dev->recorded_address(), base::Ipv4Net::parse("10.77.0.1/24"));
  // With record and device agreeing, this is the no-change case and must succeed.
  EXPECT_TRUE(dev->set_ip(ip("10.77.0.1"), 24));
  out = sh({"ip", "-4", "addr", "show", "qtun0"});
  EXPECT_NE(out.find("inet 10.77.0.1/24"), std::string::npos) << out;
}

// The device's IPv4 addresses as `ip` shows them ("10.77.0.1/24"), in its order.
std::vector<std::string> addresses_of(const std::string& shown) {
  std::vector<std::string> out;
  for (size_t at = shown.find(" inet "); at != std::string::npos;
       at = shown.find(" inet ", at + 1)) {
    const size_t from = at + 6;
    out.push_back(shown.substr(from, shown.find(' ', from) - from));
  }
  return out;
}

// A failed set, after the device's addresses changed behind the record's
// back, leaves the record as the device is: its one address, or none when it
// has none or several. Asking for the old address again then puts the device
// right instead of taking it as done.
TEST_F(TunDevice, AFailedSetLeavesTheRecordAsTheDeviceIs) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  using Argv = std::vector<std::string>;
  const Argv flush = {"ip", "addr", "flush", "dev", "qtun0"};
  const Argv add_other = {"ip", "addr", "add", "10.79.0.5/24", "dev", "qtun0"};
  struct Case {
    const char* name;
    std::vector<Argv> behind;  // run before the set that fails
    std::vector<std::string> device;
    std::optional<base::Ipv4Net> record;
  };
  const Case cases[] = {
      {"address removed", {flush}, {}, std::nullopt},
      {"address replaced",
       {flush, add_other},
       {"10.79.0.5/24"},
       base::Ipv4Net::parse("10.79.0.5/24")},
      {"a second address", {add_other}, {"10.77.0.1/24", "10.79.0.5/24"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These commands change the device without the record knowing, before the failing set.
    for (const auto& argv : c.behind) ASSERT_EQ(ns_->exec(argv), 0);
    // A prefix longer than 32 bits: the kernel refuses the address.
    ASSERT_FALSE(dev->set_ip(ip("10.78.0.9"), 33));
    EXPECT_EQ(addresses_of(sh({"ip", "-4", "-o", "addr", "show", "dev", "qtun0"})), c.device);
    EXPECT_EQ(dev->recorded_address(), c.record);
    ASSERT_TRUE(dev->set_ip(ip("10.77.0.1"), 24));
    EXPECT_EQ(addresses_of(sh({"ip", "-4", "-o", "addr", "show", "dev", "qtun0"})),
              std::vector<std::string>{"10.77.0.1/24"});
    EXPECT_EQ(dev->recorded_address(), base::Ipv4Net::parse("10.77.0.1/24"));
  }
}

// Without CAP_NET_ADMIN the kernel refuses; the child process checks the text.
TEST(TunDevicePermission, TextWithoutNetAdmin) {
  // Set only in the child run this test starts, so the child takes this branch and returns.
  if (std::getenv("QEL_TUN_PERMISSION_CHILD") != nullptr) {
    boost::asio::io_context io;
    for (auto mode : {DeviceMode::Tun, DeviceMode::Tap}) {
      DeviceSettings s;
      s.mode = mode;
      auto r = qel_core::tun::create_device(io.get_executor(), s);
      ASSERT_FALSE(r);
      EXPECT_EQ(
          r.error().full().rfind(mode == DeviceMode::Tun
                                     ? "创建 TUN 失败：权限不足，请尝试以管理员身份运行程序: "
                                     : "创建 TAP 失败：权限不足，请尝试以管理员身份运行程序: ",
                                 0),
          0u)
          << r.error().full();
      // The prefix check alone does not prove the cause; the OS error must be EPERM or EACCES.
      EXPECT_TRUE(r.error().is_os(EPERM) || r.error().is_os(EACCES));
    }
    return;
  }
  QEL_REQUIRE_NETNS();
  // `readlink` does not add a terminator, hence one byte held back and the explicit zero.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string out;
  // `setpriv` drops NET_ADMIN from the bounding and inheritable sets and runs this binary again,
  // filtered to this one test. Exit code 0 and the PASSED line together show the child's checks
  // ran and passed.
  int rc = support::run_command(
      {"env", "QEL_TUN_PERMISSION_CHILD=1", "setpriv", "--bounding-set", "-net_admin", "--inh-caps",
       "-net_admin", self, "--gtest_filter=TunDevicePermission.TextWithoutNetAdmin"},
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ---------------------------------------------------------------- loops

class DeviceLoops : public DeviceFixture {
 protected:
  // Reads into `handler` when given, else into `handler_`.
  void start(std::shared_ptr<LinuxDevice> dev, DeviceMode mode = DeviceMode::Tun,
             std::shared_ptr<qel_core::tun::OutboundHandler> handler = nullptr) {
    // Lets the queue tests hand in a `FlowRecorder` while the others use the shared
    // `RecordingHandler`.
    if (!handler) handler = handler_;
    loops_ = qel_core::tun::start_device_loops(group_, std::move(dev), inputs_, mode,
                                               std::move(handler));
  }
  // Stops only the loops. The group stays open, which the restart tests check with `is_closed`.
  void stop() {
    io_.run([&]() { return qel_core::tun::stop_device_loops(loops_); });
  }
  // False if the group has not stopped within 10 s, so a hang shows as a failure instead of
  // blocking the suite.
  bool wait_stopped() {
    auto f = boost::asio::co_spawn(io_.io(), group_->wait_stopped(), boost::asio::use_future);
    return f.wait_for(10s) == std::future_status::ready;
  }

  // Shared by all loops of a test. A loop that ends on its own shuts it down, which is how the
  // "ends the instance" tests observe it.
  std::shared_ptr<qel_core::core::TaskGroup> group_ =
      qel_core::core::TaskGroup::create(io_.io().get_executor());
  // The sender lets tests queue packets for the write loop. Its capacity of 1024 means `try_send`
  // of a few packets never fills it.
  std::pair<base::async::Sender<base::TransmissionBuffer>,
            base::async::Receiver<base::TransmissionBuffer>>
      channel_ = base::async::channel<base::TransmissionBuffer>(1024);
  // The loops read from the channel's receiving end through the holder; the other two inputs are
  // not used here.
  qel_core::core::DeviceInputs inputs_{
      [this] {
        auto h = std::make_shared<qel_core::core::DeviceChannelHolder>();
        // A copy of one receiver shared by every set of loops, so packets queued while the loops
        // are stopped reach the next ones.
        h->rx = channel_.second;
        return h;
      }(),
      nullptr, nullptr};
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  qel_core::core::DeviceLoops loops_;
};

TEST_F(DeviceLoops, ReadPacketsReachTheHandlerInOrderAndOversizedOnesAreDropped) {
  test_support::LogCapture logs;
  // MTU 4000 lets the kernel pass the 3,000-byte packet, so dropping it is up to the read loop.
  auto dev = tun_device(4000);
  ASSERT_TRUE(dev);
  start(dev);
  int s = udp_socket(0);
  ASSERT_GE(s, 0);
  send_udp(s, 10);
  send_udp(s, 3000 - 28);  // a 3,000-byte packet: over what a packet buffer holds
  send_udp(s, 11);
  send_udp(s, 12);
  // 10, 11, 12 in order shows the oversized packet was dropped alone and the loop went on.
  EXPECT_EQ(handler_->wait_udp(3), (std::vector<size_t>{10, 11, 12}));
  // The read loop leaves 16 bytes in front of each packet in its buffer.
  EXPECT_EQ(handler_->head_of_first(), 16u);
  // 2032 is the largest packet a read buffer takes; the log names the size that was dropped.
  EXPECT_FALSE(logs.matching("larger than 2032 bytes (last: 3000)").empty());
  EXPECT_FALSE(group_->is_closed());
  ::close(s);
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
}

TEST_F(DeviceLoops, WritesKeepOrderAndABadPacketIsDroppedAlone) {
  test_support::LogCapture logs;
  // Raised so the drop lines this test counts are logged; set back to info at the end, since the
  // logger outlives the test.
  base::log::get("qel_core::tun::general")->set_level(spdlog::level::debug);
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  int s = udp_socket(7000);
  ASSERT_GE(s, 0);
  // Queued before the loop starts, with a non-IP packet in between.
  auto& tx = channel_.first;
  EXPECT_EQ(tx.try_send(udp_packet(7000, "one")), base::async::TrySend::Ok);
  base::TransmissionBuffer junk(2048, 16, 16);
  // First byte 0x11 means version 1, not IPv4, so the write loop drops it and goes on to "two".
  ASSERT_TRUE(junk.append(std::vector<uint8_t>(40, 0x11)));
  EXPECT_EQ(tx.try_send(std::move(junk)), base::async::TrySend::Ok);
  EXPECT_EQ(tx.try_send(udp_packet(7000, "two")), base::async::TrySend::Ok);
  start(dev);
  EXPECT_EQ(recv_text(s), "one");
  EXPECT_EQ(recv_text(s), "two");

  // A link set down refuses writes (EIO): dropped, the instance goes on.
  ASSERT_EQ(ns_->exec({"ip", "link", "set", "qtun0", "down"}), 0);
  EXPECT_EQ(tx.try_send(udp_packet(7000, "lost")), base::async::TrySend::Ok);
  // Wait until the write loop has dropped it.
  // (the non-IP packet was the first one dropped)
  auto dropped = [&] { return logs.matching("device write dropped a packet").size(); };
  // Polls every 5 ms, for at most 10 s, until both drops are logged: the junk packet and "lost".
  for (int i = 0; i < 2000 && dropped() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(dropped(), 2u);
  ASSERT_EQ(ns_->exec({"ip", "link", "set", "qtun0", "up"}), 0);
  EXPECT_FALSE(group_->is_closed());
  // After the link is back up, writes work again on the same loop, with no restart.
  EXPECT_EQ(tx.try_send(udp_packet(7000, "three")), base::async::TrySend::Ok);
  EXPECT_EQ(recv_text(s), "three");
  ::close(s);
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
  base::log::get("qel_core::tun::general")->set_level(spdlog::level::info);
}

TEST_F(DeviceLoops, RecreatedLoopsTakeTheQueuedPacketsInOrder) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  int s = udp_socket(7000);
  ASSERT_GE(s, 0);
  start(dev);
  auto& tx = channel_.first;
  EXPECT_EQ(tx.try_send(udp_packet(7000, "before")), base::async::TrySend::Ok);
  EXPECT_EQ(recv_text(s), "before");
  stop();
  EXPECT_FALSE(group_->is_closed());
  for (auto* p : {"a", "b", "c"})
    EXPECT_EQ(tx.try_send(udp_packet(7000, p)), base::async::TrySend::Ok);
  // Cleared before restarting so the check that follows sees only the new loops' ids.
  loops_ = {};
  start(dev);
  ASSERT_TRUE(loops_.write.id && loops_.read.id);
  EXPECT_EQ(recv_text(s), "a");
  EXPECT_EQ(recv_text(s), "b");
  EXPECT_EQ(recv_text(s), "c");
  EXPECT_FALSE(group_->is_closed());
  ::close(s);
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
}

TEST_F(DeviceLoops, ClosedChannelEndsTheInstance) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  start(dev);
  // With the sender closed, the write loop's channel ends; that loop stops the whole group.
  channel_.first.close();
  EXPECT_TRUE(wait_stopped());
  EXPECT_FALSE(logs.matching("in_device_loop exited, stopping all tasks").empty());
}

TEST_F(DeviceLoops, DeletedDeviceEndsTheInstance) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  start(dev);
  // Deleting the link makes the read loop fail, and it stops the whole group.
  ASSERT_TRUE(ns_->ip({"link", "delete", "qtun0"}));
  EXPECT_TRUE(wait_stopped());
  EXPECT_FALSE(logs.matching("out_device_loop error, stopping all tasks").empty());
}

TEST_F(DeviceLoops, ClosedGroupStartsNothing) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  // A group already shut down spawns nothing: both loop ids stay empty.
  group_->shutdown();
  start(dev);
  EXPECT_FALSE(loops_.write.id);
  EXPECT_FALSE(loops_.read.id);
}

// A handler with a batch stage: tun mode reads through device workers, as
// many as QEL_DATAPATH_WORKERS says (0: the coroutine loop of old).
class DeviceWorkers : public DeviceLoops, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DeviceLoops::SetUp();
    handler_ = std::make_shared<RecordingHandler>(true);
    // A null parameter leaves the variable unset, so the default worker count applies.
    if (GetParam()) {
      ::setenv("QEL_DATAPATH_WORKERS", GetParam(), 1);
    } else {
      ::unsetenv("QEL_DATAPATH_WORKERS");
    }
  }
  void TearDown() override { ::unsetenv("QEL_DATAPATH_WORKERS"); }
  // Only "0" selects the coroutine loop; unset, "1" and "4" all read through workers.
  bool on_workers() const { return !GetParam() || std::string(GetParam()) != "0"; }
};

TEST_P(DeviceWorkers, ReadPacketsReachTheStageInOrder) {
  test_support::LogCapture logs;
  auto dev = tun_device(4000);
  ASSERT_TRUE(dev);
  start(dev);
  int s = udp_socket(0);
  ASSERT_GE(s, 0);
  send_udp(s, 10);
  send_udp(s, 3000 - 28);
  send_udp(s, 11);
  send_udp(s, 12);
  EXPECT_EQ(handler_->wait_udp(3), (std::vector<size_t>{10, 11, 12}));
  EXPECT_EQ(handler_->head_of_first(), 16u);
  // The stage sees packets exactly when workers are in use.
  EXPECT_EQ(handler_->through_stage() > 0, on_workers());
  EXPECT_FALSE(logs.matching("larger than 2032 bytes (last: 3000)").empty());
  EXPECT_FALSE(group_->is_closed());
  ::close(s);
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
}

TEST_P(DeviceWorkers, StoppedLoopsStartAgainOnTheSameDevice) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  start(dev);
  int s = udp_socket(0);
  ASSERT_GE(s, 0);
  send_udp(s, 10);
  EXPECT_EQ(handler_->wait_udp(1), (std::vector<size_t>{10}));
  stop();
  EXPECT_FALSE(group_->is_closed());
  // Cleared so the check that follows sees only the new loops' ids.
  loops_ = {};
  start(dev);
  ASSERT_TRUE(loops_.write.id && loops_.read.id);
  send_udp(s, 11);
  EXPECT_EQ(handler_->wait_udp(2), (std::vector<size_t>{10, 11}));
  EXPECT_FALSE(group_->is_closed());
  ::close(s);
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
}

TEST_P(DeviceWorkers, DeletedDeviceEndsTheInstance) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  start(dev);
  ASSERT_TRUE(ns_->ip({"link", "delete", "qtun0"}));
  EXPECT_TRUE(wait_stopped());
  EXPECT_FALSE(logs.matching("out_device_loop error, stopping all tasks").empty());
}

INSTANTIATE_TEST_SUITE_P(Workers, DeviceWorkers,
                         ::testing::Values(static_cast<const char*>(nullptr), "0", "1", "4"),
                         [](const auto& info) {
                           // Test names become "default", "0", "1" and "4".
                           return std::string(info.param ? info.param : "default");
                         });

// ---------------------------------------------------------------- queues

// A handler without a batch stage that records, per UDP flow (source port)
// to port 9000, the sequence numbers in the payloads it is handed, in tun
// mode (IPv4 packets) and tap mode (Ethernet frames, ARP requests answered
// the way the node answers them: a reply frame written back to the device).
class FlowRecorder : public qel_core::tun::OutboundHandler {
 public:
  boost::asio::awaitable<base::Result<void>> process(base::TransmissionBuffer packet) override {
    record(packet.as_slice());
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>> process_ethernet(
      base::TransmissionBuffer frame) override {
    const auto s = frame.as_slice();
    if (auto arp = qel_core::ethernet::handle_arp_frame(s)) {
      co_return qel_core::ethernet::build_arp_reply(s, arp->target_ip);
    }
    // Only frames of EtherType 0x0800 (IPv4) go on, without their 14-byte Ethernet header.
    if (s.size() > 14 && s[12] == 0x08 && s[13] == 0x00) record(s.subspan(14));
    co_return std::optional<base::TransmissionBuffer>{};
  }

  size_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::map<uint16_t, std::vector<uint32_t>> flows() {
    std::lock_guard lock(mu_);
    return flows_;
  }

 private:
  void record(std::span<const uint8_t> ip) {
    if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return;
    // The header length in the low nibble is in 4-byte words, so options are skipped correctly.
    const size_t ihl = size_t(ip[0] & 0x0F) * 4;
    // Needs the IP header, the 8-byte UDP header and the 4-byte sequence number.
    if (ip.size() < ihl + 8 + 4) return;
    const auto udp = ip.subspan(ihl);
    if ((uint16_t(udp[2]) << 8 | udp[3]) != 9000) return;
    const uint16_t sport = uint16_t(udp[0]) << 8 | udp[1];
    // The sequence number is read big-endian, as `send_seq` writes it.
    const uint32_t seq = uint32_t(udp[8]) << 24 | uint32_t(udp[9]) << 16 | uint32_t(udp[10]) << 8 |
                         uint32_t(udp[11]);
    std::lock_guard lock(mu_);
    flows_[sport].push_back(seq);
    ++received_;
  }

  std::mutex mu_;
  std::map<uint16_t, std::vector<uint32_t>> flows_;
  size_t received_ = 0;
};

struct QueuesCase {
  DeviceMode mode;
  // The expected `queue_count()` is checked against `queues`, not parsed from this text.
  const char* workers;  // QEL_DATAPATH_WORKERS: the device's queue count
  size_t queues;
  friend void PrintTo(const QueuesCase& c, std::ostream* os) {
    *os << (c.mode == DeviceMode::Tun ? "tun" : "tap") << ", " << c.queues << " queue(s)";
  }
};

// A device of several queues read by the per-packet handler: the kernel
// spreads flows over the queues by hash, and every queue must be read, each
// flow's packets handed over in order.
class DeviceQueues : public DeviceLoops, public ::testing::WithParamInterface<QueuesCase> {
 protected:
  // 32 flows × 8 packets = 256 packets per test, enough for the kernel's hash to spread them over
  // 4 queues.
  static constexpr size_t kFlows = 32;
  static constexpr uint32_t kPerFlow = 8;

  void SetUp() override {
    DeviceLoops::SetUp();
    ::setenv("QEL_DATAPATH_WORKERS", GetParam().workers, 1);
  }
  void TearDown() override {
    // Sockets outlive each test body, so they are closed here.
    for (int fd : sockets_) ::close(fd);
    ::unsetenv("QEL_DATAPATH_WORKERS");
  }

  std::shared_ptr<LinuxDevice> device() {
    if (GetParam().mode == DeviceMode::Tun) return tun_device();
    DeviceSettings s;
    s.name = "qtap0";
    s.mode = DeviceMode::Tap;
    s.mtu = 1380;
    // Taken from the device's own address, as the node derives it.
    s.mac = qel_core::core::mac_from_ipv4(ip("10.77.0.1"));
    auto d = create(s);
    EXPECT_TRUE(d) << d.error().full();
    if (!d) return nullptr;
    EXPECT_TRUE((*d)->set_ip(ip("10.77.0.1"), 24));
    return *d;
  }

  // One socket per flow, each on a port of its own.
  void open_flows() {
    for (size_t i = 0; i < kFlows; ++i) {
      const int fd = udp_socket(0);
      ASSERT_GE(fd, 0);
      sockets_.push_back(fd);
    }
  }
  // Sends packets `from`..`to`-1 of every flow to 10.77.0.2:9000.
  void send_flows(uint32_t from, uint32_t to) {
    for (uint32_t seq = from; seq < to; ++seq) {
      for (int fd : sockets_) send_seq(fd, seq);
    }
  }
  static void send_seq(int fd, uint32_t seq) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    sa.sin_addr.s_addr = htonl(ip("10.77.0.2").value());
    const uint8_t data[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8),
                             uint8_t(seq)};
    ASSERT_EQ(::sendto(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              ssize_t(sizeof data));
  }
  // Every flow's packets `0`..`to`-1 arrived, each exactly once and in order.
  void expect_all_in_order(FlowRecorder& rec, uint32_t to) {
    // Waits for at least the expected count; duplicates or reordering then show in the comparison
    // below.
    EXPECT_TRUE(support::eventually([&] { return rec.received() >= kFlows * to; }))
        << rec.received() << " of " << kFlows * to << " packets";
    std::vector<uint32_t> want(to);
    for (uint32_t i = 0; i < to; ++i) want[i] = i;
    const auto flows = rec.flows();
    EXPECT_EQ(flows.size(), kFlows);
    for (const auto& [port, seqs] : flows) EXPECT_EQ(seqs, want) << "flow from port " << port;
  }
  // The first packet of every flow, sent one at a time; in tap mode the
  // first one waits for the ARP answer the handler writes back.
  void first_packets(FlowRecorder& rec) {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      send_seq(sockets_[i], 0);
      // Exact equality, one flow at a time, catches a duplicate at once. In tap mode it also waits
      // out ARP before the burst.
      ASSERT_TRUE(support::eventually([&] { return rec.received() == i + 1; }))
          << "flow " << i << ": " << rec.received() << " packets";
    }
  }

  std::vector<int> sockets_;
};

TEST_P(DeviceQueues, EveryQueueIsReadAndEachFlowKeepsItsOrder) {
  auto dev = device();
  ASSERT_TRUE(dev);
  // The queue count comes from QEL_DATAPATH_WORKERS, set in SetUp before the device is created.
  ASSERT_EQ(dev->tun().queue_count(), GetParam().queues);
  auto rec = std::make_shared<FlowRecorder>();
  start(dev, GetParam().mode, rec);
  ASSERT_NO_FATAL_FAILURE(open_flows());
  ASSERT_NO_FATAL_FAILURE(first_packets(*rec));
  send_flows(1, kPerFlow);
  expect_all_in_order(*rec, kPerFlow);
  EXPECT_FALSE(group_->is_closed());
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
}

TEST_P(DeviceQueues, StoppedLoopsLetGoOfEveryQueueAndStartAgain) {
  auto dev = device();
  ASSERT_TRUE(dev);
  auto rec = std::make_shared<FlowRecorder>();
  start(dev, GetParam().mode, rec);
  ASSERT_NO_FATAL_FAILURE(open_flows());
  ASSERT_NO_FATAL_FAILURE(first_packets(*rec));
  stop();
  EXPECT_FALSE(group_->is_closed());
  // Queued while nothing reads: the next loops find them.
  send_flows(1, 2);
  loops_ = {};
  start(dev, GetParam().mode, rec);
  ASSERT_TRUE(loops_.write.id && loops_.read.id);
  send_flows(2, kPerFlow);
  expect_all_in_order(*rec, kPerFlow);
  group_->shutdown();
  EXPECT_TRUE(wait_stopped());
}

TEST_P(DeviceQueues, DeletedDeviceEndsEveryLoopAndTheInstance) {
  test_support::LogCapture logs;
  auto dev = device();
  ASSERT_TRUE(dev);
  start(dev, GetParam().mode, std::make_shared<FlowRecorder>());
  ASSERT_TRUE(ns_->ip({"link", "delete", GetParam().mode == DeviceMode::Tun ? "qtun0" : "qtap0"}));
  EXPECT_TRUE(wait_stopped());
  EXPECT_FALSE(logs.matching("out_device_loop error, stopping all tasks").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Queues, DeviceQueues,
    ::testing::Values(QueuesCase{DeviceMode::Tun, "1", 1}, QueuesCase{DeviceMode::Tun, "4", 4},
                      QueuesCase{DeviceMode::Tap, "1", 1}, QueuesCase{DeviceMode::Tap, "4", 4}),
    [](const auto& info) {
      // Names become "Tun1", "Tun4", "Tap1" and "Tap4".
      return std::string(info.param.mode == DeviceMode::Tun ? "Tun" : "Tap") + info.param.workers;
    });

// ---------------------------------------------------------------- routes

class SystemRoutes : public DeviceFixture {
 protected:
  std::string routes() { return sh({"ip", "route"}); }
};

TEST_F(SystemRoutes, OnlyTheDifferenceChanges) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  // A route someone else added stays whatever happens.
  ASSERT_TRUE(ns_->ip({"route", "add", "172.16.5.0/24", "via", "10.77.0.8", "dev", "qtun0"}));
  auto& r = dev->routes();
  r.reconcile({route("192.168.0.9/24", "10.77.0.2")});
  auto out = routes();
  EXPECT_NE(out.find("192.168.0.0/24 via 10.77.0.2 dev qtun0"), std::string::npos) << out;
  EXPECT_EQ(logs.matching("add route [").size(), 1u);
  r.reconcile({route("192.168.0.9/24", "10.77.0.2")});
  // "route [" matches add and delete lines alike, so still one line means the unchanged wanted set
  // did nothing.
  EXPECT_EQ(logs.matching("route [").size(), 1u);  // nothing done, nothing logged

  // One route removed and two added; the old one is only deleted, never replaced in place.
  r.reconcile({route("192.168.1.0/24", "10.77.0.2"), route("0.0.0.0/0", "10.77.0.3")});
  out = routes();
  EXPECT_EQ(out.find("192.168.0.0/24"), std::string::npos) << out;
  EXPECT_NE(out.find("192.168.1.0/24 via 10.77.0.2 dev qtun0"), std::string::npos) << out;
  EXPECT_NE(out.find("default via 10.77.0.3 dev qtun0"), std::string::npos) << out;
  EXPECT_NE(out.find("172.16.5.0/24 via 10.77.0.8"), std::string::npos) << out;
  auto lines = logs.matching("qel_core::system_subnet_routes");
  ASSERT_GE(lines.size(), 3u);
  // The first line was the first add; the second being the delete means deletions come before the
  // new adds.
  EXPECT_NE(lines[1].find("delete route [192.168.0.0/24"), std::string::npos) << lines[1];

  // Emptying the wanted set removes only the recorded routes; the foreign one stays.
  r.reconcile({});
  out = routes();
  EXPECT_EQ(out.find("192.168.1.0/24"), std::string::npos) << out;
  EXPECT_EQ(out.find("default"), std::string::npos) << out;
  EXPECT_NE(out.find("172.16.5.0/24 via 10.77.0.8"), std::string::npos) << out;
}

TEST_F(SystemRoutes, FailedAddOnADownLinkIsRetried) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  ASSERT_EQ(ns_->exec({"ip", "link", "set", "qtun0", "down"}), 0);
  // Adding fails on a down link; the failure is logged and not recorded, so the next reconcile
  // tries again.
  dev->routes().reconcile({route("192.168.77.0/24", "10.77.0.2")});
  EXPECT_FALSE(logs.matching("add route [192.168.77.0/24 via 10.77.0.2").empty());
  EXPECT_FALSE(logs.matching("error:").empty());
  EXPECT_TRUE(dev->routes().recorded().empty());
  ASSERT_EQ(ns_->exec({"ip", "link", "set", "qtun0", "up"}), 0);
  dev->routes().reconcile({route("192.168.77.0/24", "10.77.0.2")});
  auto out = routes();
  EXPECT_NE(out.find("192.168.77.0/24 via 10.77.0.2 dev qtun0"), std::string::npos) << out;
}

// A wanted route that another program added already is not taken for ours:
// not recorded, so neither a later reconcile nor the clean-up deletes it.
TEST_F(SystemRoutes, AnExistingRouteOfAnotherProgramIsNeverTaken) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  // Added by another program before the reconcile asks for the same route.
  ASSERT_TRUE(ns_->ip({"route", "add", "192.168.77.0/24", "via", "10.77.0.2", "dev", "qtun0"}));
  // The add fails because the route exists; that failure keeps it out of the record.
  dev->routes().reconcile({route("192.168.77.0/24", "10.77.0.2")});
  EXPECT_TRUE(dev->routes().recorded().empty());
  EXPECT_FALSE(logs.matching("add route [192.168.77.0/24 via 10.77.0.2").empty());
  EXPECT_FALSE(logs.matching("error:").empty());
  // Neither the empty reconcile nor the clean-up deletes it, since only recorded routes are
  // removed.
  dev->routes().reconcile({});
  dev->routes().cleanup();
  auto out = routes();
  EXPECT_NE(out.find("192.168.77.0/24 via 10.77.0.2 dev qtun0"), std::string::npos) << out;
}

TEST_F(SystemRoutes, AnAddressChangeBringsTheRoutesBack) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  qel_core::core::Routes wanted{route("192.168.77.0/24", "10.77.0.3"),
                                route("0.0.0.0/0", "10.77.0.3")};
  dev->routes().reconcile(wanted);
  // The kernel takes the routes through the old address along with it.
  ASSERT_TRUE(dev->set_ip(ip("10.77.0.2"), 24));
  auto out = routes();
  EXPECT_EQ(out.find("192.168.77.0/24"), std::string::npos) << out;
  // The same wanted set puts both routes back, and the record ends equal to it.
  dev->routes().reconcile(wanted);
  out = routes();
  EXPECT_NE(out.find("192.168.77.0/24 via 10.77.0.3 dev qtun0"), std::string::npos) << out;
  EXPECT_NE(out.find("default via 10.77.0.3 dev qtun0"), std::string::npos) << out;
  EXPECT_EQ(dev->routes().recorded(), wanted);
}

TEST_F(SystemRoutes, RoutesGoWithTheDeviceRecord) {
  test_support::LogCapture logs;
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  ASSERT_TRUE(ns_->ip({"route", "add", "172.16.5.0/24", "via", "10.77.0.8", "dev", "qtun0"}));
  dev->routes().reconcile({route("192.168.77.0/24", "10.77.0.3")});
  // Someone deleted one already: cleaning up does not complain about it.
  dev->routes().reconcile(
      {route("192.168.77.0/24", "10.77.0.3"), route("192.168.78.0/24", "10.77.0.3")});
  // Deleted without the record knowing, so clean-up finds it already gone.
  ASSERT_TRUE(ns_->ip({"route", "del", "192.168.78.0/24"}));
  dev->routes().cleanup();
  auto out = routes();
  EXPECT_EQ(out.find("192.168.77.0/24"), std::string::npos) << out;
  EXPECT_NE(out.find("172.16.5.0/24"), std::string::npos) << out;
  EXPECT_TRUE(logs.matching("cleanup route [").empty());
  // Dropping the device removes the interface.
  dev->routes().reconcile({route("192.168.77.0/24", "10.77.0.3")});
  // Dropping the last reference removes the interface, and the recorded route goes with it.
  dev.reset();
  EXPECT_NE(ns_->exec({"ip", "link", "show", "qtun0"}), 0);
}

// ---------------------------------------------------------------- backend

TEST_F(SystemRoutes, BackendRenamesAndKeepsRoutes) {
  auto dev = tun_device();
  ASSERT_TRUE(dev);
  qel_core::tun::LinuxDeviceBackend backend;
  qel_core::core::Routes wanted{route("192.168.77.0/24", "10.77.0.3")};
  // The backend's reconcile is awaited on `io_`, unlike the device's own synchronous `reconcile`.
  io_.run([&]() { return backend.reconcile_system_routes(*dev, wanted); });
  ASSERT_TRUE(backend.set_device_name(*dev, "qel-renamed"));
  EXPECT_EQ(backend.read_device_name(*dev).value_or(""), "qel-renamed");
  // '/' is refused here too, and the name stays "qel-renamed".
  EXPECT_FALSE(backend.set_device_name(*dev, "a/b"));
  io_.run([&]() { return backend.reconcile_system_routes(*dev, wanted); });
  auto out = routes();
  // After the rename, the routes stand on the new name.
  EXPECT_NE(out.find("192.168.77.0/24 via 10.77.0.3 dev qel-renamed"), std::string::npos) << out;
  auto mtu = io_.run([&]() { return backend.set_device_mtu(*dev, 1300); });
  EXPECT_TRUE(mtu);
  EXPECT_NE(sh({"ip", "link", "show", "qel-renamed"}).find("mtu 1300"), std::string::npos);
  // A refusal is the device's own error: the runtime change that asked names
  // the step once.
  auto low = io_.run([&]() { return backend.set_device_mtu(*dev, 10); });
  ASSERT_FALSE(low);
  // The error must not start with the MTU prefix itself; its caller adds that once.
  EXPECT_EQ(low.error().full().find("设置MTU失败"), std::string::npos) << low.error().full();
}

}  // namespace
