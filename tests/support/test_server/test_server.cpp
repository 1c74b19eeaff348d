/*
 * Runs an in-process overlay server for tests: TLS, WebSocket and QUIC listeners feed frames into
 * `Impl`, which answers registrations and joins, assigns virtual addresses per network code, keeps
 * client tables and relays overlay packets between nodes. All state sits behind one mutex `mu`,
 * apart from the atomic relay counters and the state owned by the timer thread. Listener threads
 * enter through `on_frame`, then `deliver_locked` routes each frame to the registration, join or
 * overlay handling. A 20 ms sweep on the timer thread adopts new connections, ends the ones the
 * client closed and rejects those that never registered. Test methods change knobs, push frames
 * and read recorded frames or tables; each change to a network's table raises its `data_version`
 * and pushes deltas to its online nodes.
 */
#include "support/test_server/test_server.h"

#include <algorithm>
#include <set>
#include <thread>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/base64url.h"
#include "base/hex.h"
#include "base/log.h"
#include "control.pb.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/selective_broadcast.h"
#include "qel_core/protocol/subscription_proof.h"
#include "support/bytes.h"
#include "support/listener_thread.h"
#include "support/quic_test_server.h"
#include "support/tls_test_server.h"

namespace qel_test {

namespace asio = boost::asio;
namespace pc = qel::control;
using base::Ipv4;
using qel_core::protocol::MsgType;

namespace {

// Created on first use, then shared by every log call in this file.
const base::log::Logger& log() {
  static const auto logger = base::log::get("qel_test::test_server");
  return logger;
}

// Size of the overlay header. Byte 0 is the type (its top bit is set when sent and masked off with
// 0x7F on read), byte 1 is the ttl byte and byte 2 the flags; the source is at 8 and the
// destination at 12.
constexpr size_t kHeader = 16;
// Flags bit that marks a frame exchanged with the server itself. `on_overlay` routes frames
// carrying it to `on_server_packet` and relays the rest, and every frame the server makes sets it.
constexpr uint8_t kServerFlag = 0x40;

// Wall-clock milliseconds, used for table times and `last_connected`, so `time_offset_ms` can
// shift what clients see.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

std::vector<uint8_t> packet(MsgType type, uint8_t ttl_byte, uint8_t flags, Ipv4 src, Ipv4 dst,
                            std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kHeader + payload.size());
  out[0] = uint8_t(type) | 0x80;
  out[1] = ttl_byte;
  out[2] = flags;
  src.write_bytes(&out[8]);
  dst.write_bytes(&out[12]);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeader);
  return out;
}

std::vector<uint8_t> encode(const google::protobuf::MessageLite& m) {
  return qel_core::protocol::encode_message(m);
}

// Random bytes from OpenSSL for server nonces.
std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  RAND_bytes(out.data(), int(n));
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> a) {
  std::array<uint8_t, 32> out{};
  SHA256(a.data(), a.size(), out.data());
  return out;
}

// Ones'-complement sum over big-endian 16-bit words with the carries folded back, used for the
// IPv4 header and ICMP checksums.
uint16_t checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (bytes.size() % 2) sum += uint32_t(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// The echo reply to an IPv4 ICMP echo request, or nothing for anything else.
std::optional<std::vector<uint8_t>> icmp_echo_reply(std::span<const uint8_t> ip) {
  // Only IPv4 is answered, and anything shorter than a minimal 20-byte header is ignored.
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return std::nullopt;
  // IHL counts 32-bit words, so a first byte of 0x45 gives 20.
  const size_t ihl = size_t(ip[0] & 0x0F) * 4;
  const size_t total = size_t(ip[2]) << 8 | ip[3];
  // The total length must cover the header plus the 8-byte ICMP header and fit in the buffer, and
  // protocol 1 is ICMP. Bytes past `total` are dropped from the reply.
  if (ihl < 20 || total < ihl + 8 || total > ip.size() || ip[9] != 1) return std::nullopt;
  // Only ICMP type 8 with code 0, an echo request, gets a reply.
  if (ip[ihl] != 8 || ip[ihl + 1] != 0) return std::nullopt;
  std::vector<uint8_t> out(ip.begin(), ip.begin() + long(total));
  // Exchanges the source (bytes 12 to 15) with the destination (bytes 16 to 19).
  std::swap_ranges(out.begin() + 12, out.begin() + 16, out.begin() + 16);
  out[8] = 64;
  // The old checksum is part of the summed header, so it is zeroed before the new sum.
  out[10] = out[11] = 0;
  const uint16_t hsum = checksum({out.data(), ihl});
  out[10] = uint8_t(hsum >> 8);
  out[11] = uint8_t(hsum);
  // Type 0 is the echo reply. The identifier, sequence and data are kept, and the checksum is
  // recomputed over the ICMP header and data up to `total`.
  out[ihl] = 0;
  out[ihl + 2] = out[ihl + 3] = 0;
  const uint16_t isum = checksum({out.data() + ihl, total - ihl});
  out[ihl + 2] = uint8_t(isum >> 8);
  out[ihl + 3] = uint8_t(isum);
  return out;
}

const char* link_name(LinkKind k) {
  switch (k) {
    case LinkKind::TlsTcp:
      return "tls";
    case LinkKind::Wss:
      return "wss";
    case LinkKind::Quic:
      return "quic";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace

std::vector<uint8_t> RecordedFrame::payload() const {
  // Bare frames carry no overlay header, so they have no payload, and neither does a frame shorter
  // than the header.
  if (bare || bytes.size() < kHeader) return {};
  return {bytes.begin() + kHeader, bytes.end()};
}

// One transport connection as the server core sees it. The TLS and
// WebSocket listeners wrap their connections in this. A QUIC listener plugs
// in the same way: wrap each session's client-initiated stream 0 in a Link,
// hand it to `Impl::attach`, pass every frame to `Impl::deliver` with the id
// it returned (under no lock of its own), and report the end of the session
// through `ended()`, which the sweep polls.
class Link {
 public:
  virtual ~Link() = default;
  virtual LinkKind kind() const = 0;
  virtual void send(std::vector<uint8_t> frame) = 0;
  virtual void close() = 0;
  // Whether the client's side has ended (polled by the sweep).
  virtual bool ended() = 0;
  // Links that cannot inject report false, and `TestServer::inject_ws` returns that.
  virtual bool inject_ws(TestServer::WsInject) { return false; }
  // False tells `close_mid_frame` it failed and makes `send_oversized_length` fall back to a full
  // frame.
  virtual bool send_raw(std::vector<uint8_t>) { return false; }
};

namespace {

class ListenerLink final : public Link {
 public:
  ListenerLink(LinkKind kind, std::shared_ptr<test_support::TestConnection> conn)
      : kind_(kind), conn_(std::move(conn)) {}
  LinkKind kind() const override { return kind_; }
  void send(std::vector<uint8_t> frame) override { conn_->send_message(std::move(frame)); }
  void close() override { conn_->close(); }
  // A zero wait makes this a poll, so the sweep never blocks while it holds `mu`.
  bool ended() override { return conn_->wait_ended(std::chrono::milliseconds(0)); }
  bool inject_ws(TestServer::WsInject what) override {
    // Only WebSocket connections can inject control frames; the others return false.
    auto* ws = dynamic_cast<test_support::WssConnection*>(conn_.get());
    if (!ws) return false;
    switch (what) {
      case TestServer::WsInject::Text:
        ws->send_text("qel test server text");
        break;
      case TestServer::WsInject::Ping:
        ws->send_ping();
        break;
      case TestServer::WsInject::Close:
        ws->send_close();
        break;
    }
    return true;
  }
  // Writes bytes past the connection's own framing on TLS and QUIC links. WebSocket links return
  // false.
  bool send_raw(std::vector<uint8_t> bytes) override {
    if (auto* tls = dynamic_cast<test_support::TlsTcpConnection*>(conn_.get())) {
      tls->send_raw(std::move(bytes));
      return true;
    }
    if (auto* quic = dynamic_cast<test_support::QuicTestConnection*>(conn_.get())) {
      quic->send_raw(std::move(bytes));
      return true;
    }
    return false;
  }

 private:
  LinkKind kind_;
  std::shared_ptr<test_support::TestConnection> conn_;
};

}  // namespace

// Owned by `Impl::sessions` through `shared_ptr`. The raw pointers returned by lookups stay valid
// only while `mu` is held and the session is still in the map.
struct Session {
  uint64_t id = 0;
  std::unique_ptr<Link> link;
  // Key of this session in `by_conn`; it is null for sessions made through `attach`.
  const test_support::TestConnection* conn = nullptr;  // listener sessions
  std::chrono::steady_clock::time_point accepted;
  bool registered = false;
  bool answered = false;  // a non-Reg answer was sent (or none will be): no time-out
  std::string network_code;
  Ipv4 ip;
  // Subscription identity of the registration, when its proof was valid.
  std::optional<std::array<uint8_t, 32>> sub_key;
  // The client nonce of the verified registration or of the join, which later proofs in pushes are
  // bound to.
  std::vector<uint8_t> client_nonce;
  std::string sub_network_code;
  std::string sub_device_id;
  // A control connection of a join, once its registration was answered.
  std::string join_id;
  bool joined = false;
};

// A join set up by `add_join`, with its answer knobs and the events its connections produced, in
// order, for tests that wait on `cv`.
struct Join {
  JoinSetup setup;
  JoinKnobs knobs;
  std::vector<JoinEvent> events;
};

// State per network code, created on first use. Client entries stay after a node goes offline,
// marked not online; only a move removes them.
struct Network {
  uint64_t data_version = 0;
  std::map<Ipv4, ClientEntry> clients;
  // Address to the wall-clock ms of its last registration, reported in RPC client lists.
  std::map<Ipv4, uint64_t> last_connected;
  // Live sessions of each online node, oldest first: one per link when a
  // node reaches this server over several of its listeners.
  std::map<Ipv4, std::vector<uint64_t>> session_of;
};

struct TestServer::Impl {
  // `other` is never presented by the listeners and is only handed out through `other_cert()`.
  explicit Impl(TestServerOptions o) : options(std::move(o)) {
    cert = options.cert ? *options.cert : test_support::make_self_signed();
    other = test_support::make_self_signed();
    // Random per server; sent in `Reg` answers unless `server_instance_id` overrides it.
    RAND_bytes(instance_id.data(), int(instance_id.size()));
  }

  TestServerOptions options;
  test_support::TestCert cert;
  test_support::TestCert other;
  std::array<uint8_t, 32> instance_id{};

  // Not recursive: a public method that takes it must not call another public method that takes it
  // too.
  mutable std::mutex mu;
  // Notified for every recorded frame and join event, and waited on by `wait_frame`.
  mutable std::condition_variable cv;
  RegistrationKnobs reg_knobs;
  Knobs knobs;
  std::map<std::pair<std::string, std::string>, std::array<uint8_t, 32>> sub_keys;
  std::map<std::string, Join> joins;
  std::unique_ptr<test_support::TlsTcpTestServer> tls;
  std::unique_ptr<test_support::WssTestServer> wss;
  std::unique_ptr<test_support::QuicTestServer> quic;
  uint16_t tls_port = 0;
  uint16_t wss_port = 0;
  uint16_t quic_port = 0;
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  std::map<const test_support::TestConnection*, uint64_t> by_conn;
  uint64_t next_session = 1;
  std::map<std::string, Network> networks;
  // Oldest first, trimmed from the front to `max_recorded` when that is non-zero.
  std::deque<RecordedFrame> recorded;
  // Atomic and lock-free, so `relayed` and `relay_counts` read it without `mu`.
  RelayCounters relay_counts;
  size_t rejected = 0;
  // Set last in the destructor. From then on `deliver`, `on_frame`, `sweep` and delayed callbacks
  // do nothing.
  bool stopping = false;

  // Timers (delayed answers, the sweep) run here.
  test_support::ListenerThread timers;
  std::unique_ptr<asio::steady_timer> sweep_timer;
  std::set<std::shared_ptr<asio::steady_timer>> pending;  // timer thread only
  bool timers_closing = false;                            // timer thread only

  Ipv4 gateway() const { return Ipv4(options.network.network().value() + 1); }

  // ---- listeners ----

  void start_listener(LinkKind kind) {
    // Runs on a listener thread and takes `mu` inside `on_frame`.
    auto handler = [this](test_support::TestConnection& c, const std::vector<uint8_t>& m) {
      on_frame(c, m);
    };
    if (kind == LinkKind::TlsTcp) {
      // Binds the stored port, which the constructor sets from the options. The bound port is read
      // back with `port()` and published under `mu` for the getters.
      auto l = std::make_unique<test_support::TlsTcpTestServer>(cert, handler, options.bind_address,
                                                                tls_port);
      std::lock_guard lock(mu);
      tls_port = l->port();
      tls = std::move(l);
    } else if (kind == LinkKind::Wss) {
      auto l = std::make_unique<test_support::WssTestServer>(
          cert, test_support::WssTestServer::Upgrade::Accept, handler, options.bind_address,
          wss_port);
      std::lock_guard lock(mu);
      wss_port = l->port();
      wss = std::move(l);
    } else if (kind == LinkKind::Quic) {
      auto l = std::make_unique<test_support::QuicTestServer>(cert, handler, options.bind_address,
                                                              quic_port);
      std::lock_guard lock(mu);
      quic_port = l->port();
      quic = std::move(l);
    }
  }

  // Sessions on this listener end with notification, so other nodes see them go offline before
  // their connections close.
  void stop_listener(LinkKind kind) {
    std::unique_ptr<test_support::TlsTcpTestServer> t;
    std::unique_ptr<test_support::WssTestServer> w;
    std::unique_ptr<test_support::QuicTestServer> q;
    {
      std::lock_guard lock(mu);
      std::vector<std::shared_ptr<Session>> gone;
      for (auto& [id, s] : sessions) {
        if (s->link->kind() == kind) gone.push_back(s);
      }
      for (auto& s : gone) end_session(*s, "listener stopped", true);
      if (kind == LinkKind::TlsTcp) t = std::move(tls);
      if (kind == LinkKind::Wss) w = std::move(wss);
      if (kind == LinkKind::Quic) q = std::move(quic);
    }
    // Outside the lock: the listener's thread may be waiting for it.
    t.reset();
    w.reset();
    q.reset();
  }

  // Sessions of connections the listeners accepted since the last call.
  void adopt_accepted() {
    // Requires `mu`. The `by_conn` entry lets `on_frame` find the session from the connection
    // reference.
    auto adopt = [&](LinkKind kind, std::shared_ptr<test_support::TestConnection> c) {
      const auto* conn = c.get();
      by_conn[conn] = attach_locked(std::make_unique<ListenerLink>(kind, std::move(c)), conn);
    };
    if (tls) {
      // A zero wait drains every queued connection without blocking.
      while (auto c = tls->next_connection(std::chrono::milliseconds(0)))
        adopt(LinkKind::TlsTcp, c);
    }
    if (wss) {
      while (auto c = wss->next_connection(std::chrono::milliseconds(0))) adopt(LinkKind::Wss, c);
    }
    if (quic) {
      while (auto c = quic->next_connection(std::chrono::milliseconds(0))) adopt(LinkKind::Quic, c);
    }
  }

  // A new session on `link`; its frames go to `deliver` with the id.
  uint64_t attach(std::unique_ptr<Link> link) {
    std::lock_guard lock(mu);
    return attach_locked(std::move(link), nullptr);
  }

  // Ids start at 1 and only grow, so an id is never reused after its session ends. `accepted`
  // starts the registration timeout.
  uint64_t attach_locked(std::unique_ptr<Link> link, const test_support::TestConnection* conn) {
    auto s = std::make_shared<Session>();
    s->id = next_session++;
    s->conn = conn;
    s->accepted = std::chrono::steady_clock::now();
    s->link = std::move(link);
    sessions[s->id] = s;
    return s->id;
  }

  void deliver(uint64_t session, const std::vector<uint8_t>& m) {
    std::lock_guard lock(mu);
    if (!stopping) deliver_locked(session, m);
  }

  // The frame is recorded before routing. Joined sessions take join frames, unregistered and
  // unanswered ones take a registration, and registered ones take overlay. Frames on an answered
  // but unregistered session are recorded and otherwise ignored.
  void deliver_locked(uint64_t session, const std::vector<uint8_t>& m) {
    auto found = sessions.find(session);
    if (found == sessions.end()) return;  // already closed by the server
    auto s = found->second;
    record(*s, s->link->kind(), m);
    if (s->joined) {
      on_join_frame(*s, m);
    } else if (!s->registered) {
      if (!s->answered) on_registration(*s, m);
    } else {
      on_overlay(*s, m);
    }
  }

  // The timer is made on the constructing thread, so that the timer
  // thread's reactor exists when the constructor returns: a test that counts
  // the process's descriptors after it must not see them appear later.
  void start_sweep() {
    sweep_timer = std::make_unique<asio::steady_timer>(timers.io());
    // The first arm runs on the timer thread, which owns the sweep timer's waits from then on.
    asio::post(timers.io(), [this] { arm_sweep(); });
  }

  // Re-arms every 20 ms until `timers_closing` is set or the wait is cancelled.
  void arm_sweep() {
    if (timers_closing) return;
    sweep_timer->expires_after(std::chrono::milliseconds(20));
    sweep_timer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      sweep();
      arm_sweep();
    });
  }

  void sweep() {
    std::lock_guard lock(mu);
    if (stopping) return;
    // Adopting here gives a connection that never sends a frame a session, so it can still time
    // out.
    adopt_accepted();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Session>> ended;
    std::vector<std::shared_ptr<Session>> late;
    for (auto& [id, s] : sessions) {
      if (s->link->ended()) {
        ended.push_back(s);
      } else if (!s->registered && !s->answered && now - s->accepted > knobs.registration_timeout) {
        late.push_back(s);
      }
    }
    // Sessions are collected first because `end_session` erases from `sessions`, which the loop
    // above iterates.
    for (auto& s : ended) {
      SPDLOG_LOGGER_INFO(log(), "session {} ({}) ended by the client", s->id,
                         s->registered ? s->ip.to_string() : "unregistered");
      end_session(*s, "ended", true);
    }
    for (auto& s : late) {
      reject(*s, fmt::format("no registration within {} ms", knobs.registration_timeout.count()));
    }
  }

  // ---- sending ----

  void send(Session& s, std::vector<uint8_t> frame) {
    // While muted, every frame the server would send is dropped, including answers, tables and
    // relays.
    if (knobs.muted) return;
    s.link->send(std::move(frame));
  }

  // The node's newest session: a reconnecting node is reached on its new
  // link even before its old one is known to be gone.
  Session* session_of(const Network& net, Ipv4 ip) {
    // Ids are appended at registration, so `back()` is the newest link.
    auto it = net.session_of.find(ip);
    if (it == net.session_of.end() || it->second.empty()) return nullptr;
    auto s = sessions.find(it->second.back());
    return s == sessions.end() ? nullptr : s->second.get();
  }

  std::vector<Session*> sessions_of(const Network& net, Ipv4 ip) {
    std::vector<Session*> out;
    auto it = net.session_of.find(ip);
    if (it == net.session_of.end()) return out;
    // Ids already gone from `sessions` are skipped.
    for (uint64_t id : it->second) {
      auto s = sessions.find(id);
      if (s != sessions.end()) out.push_back(s->second.get());
    }
    return out;
  }

  // Searches networks in order of network code and returns the newest session of the first network
  // where `ip` is online.
  Session* node_session(Ipv4 ip) {
    for (auto& [code, net] : networks) {
      if (auto* s = session_of(net, ip)) return s;
    }
    return nullptr;
  }

  // Runs `f` with the node's session on the timer thread after `delay`.
  void later(std::chrono::milliseconds delay, uint64_t session_id,
             std::function<void(Session&)> f) {
    // Posted to the timer thread because `pending` and `timers_closing` belong to it. The timer is
    // kept in `pending` so the destructor can cancel it.
    asio::post(timers.io(), [this, delay, session_id, f = std::move(f)] {
      if (timers_closing) return;
      auto t = std::make_shared<asio::steady_timer>(timers.io(), delay);
      pending.insert(t);
      t->async_wait([this, t, session_id, f](boost::system::error_code ec) {
        pending.erase(t);
        if (ec) return;
        std::lock_guard lock(mu);
        // The session is looked up again by id under `mu`, so a session closed meanwhile gets
        // nothing, and `f` runs with `mu` held.
        auto it = sessions.find(session_id);
        if (it != sessions.end() && !stopping) f(*it->second);
      });
    });
  }

  pc::ClientSimpleInfoList table(const Network& net, bool all, std::span<const Ipv4> only) {
    pc::ClientSimpleInfoList list;
    list.set_data_version(net.data_version);
    list.set_is_all(all);
    // `time_offset_ms` is signed, so a negative offset shows a clock behind the server's.
    list.set_time(uint64_t(int64_t(now_ms()) + knobs.time_offset_ms));
    auto add = [&](const ClientEntry& e) {
      auto* item = list.add_list();
      item->set_ip(e.ip.value());
      item->set_online(e.online);
      item->set_client_type(pc::ClientType(e.client_type));
    };
    // A full table lists every entry. A delta lists only the given addresses, in the order given.
    if (all) {
      for (auto& [ip, e] : net.clients) add(e);
    } else {
      for (Ipv4 ip : only) {
        auto it = net.clients.find(ip);
        if (it != net.clients.end()) {
          add(it->second);
        } else {
          // A removed entry reads as offline.
          auto* item = list.add_list();
          item->set_ip(ip.value());
        }
      }
    }
    return list;
  }

  void send_table(Session& s, const Network& net, bool all, std::span<const Ipv4> only = {}) {
    // A `PushClientIps` frame from the gateway to the node's address, with ttl byte 0x11.
    send(s, packet(MsgType::PushClientIps, 0x11, kServerFlag, gateway(), s.ip,
                   encode(table(net, all, only))));
  }

  // Changes to every online node of the network but `except`.
  void send_deltas(const Network& net, std::span<const Ipv4> changed, std::optional<Ipv4> except) {
    // Only online nodes are in `session_of`, and each of their links gets the delta.
    for (auto& [ip, ids] : net.session_of) {
      if (except && ip == *except) continue;
      for (auto* s : sessions_of(net, ip)) send_table(*s, net, false, changed);
    }
  }

  // ---- session ends ----

  void end_session(Session& s, [[maybe_unused]] const std::string& why, bool notify) {
    auto found = sessions.find(s.id);
    if (found == sessions.end()) return;
    // `s` may be owned only by the map entry erased below.
    auto keep = found->second;  // stays alive until the end of this call
    if (s.registered) {
      auto& net = networks[s.network_code];
      auto it = net.session_of.find(s.ip);
      // The node goes offline only when this was its last link; with two links, ending one leaves
      // it online and sends nothing. An id missing from the list changes nothing.
      if (it != net.session_of.end() && std::erase(it->second, s.id) && it->second.empty()) {
        net.session_of.erase(it);
        net.clients[s.ip].online = false;
        ++net.data_version;
        if (notify) {
          const Ipv4 changed[] = {s.ip};
          send_deltas(net, changed, std::nullopt);
        }
      }
    }
    SPDLOG_LOGGER_DEBUG(log(), "session {} closed: {}", s.id, why);
    s.link->close();
    // For attached sessions `conn` is null and no entry matches it.
    by_conn.erase(s.conn);
    sessions.erase(s.id);
  }

  void reject(Session& s, const std::string& why) {
    SPDLOG_LOGGER_WARN(log(), "closing session {} ({}) from {}: {}", s.id,
                       s.registered ? s.ip.to_string() : "unregistered", link_name(s.link->kind()),
                       why);
    // Each rejection is counted for `rejected_sessions`, and peers are notified.
    ++rejected;
    end_session(s, why, true);
  }

  // ---- frames ----

  void on_frame(test_support::TestConnection& c, const std::vector<uint8_t>& m) {
    // The listener keeps a copy of every message for its own tests; drop the
    // previous one so that a long run does not pile them up.
    c.next_message(std::chrono::milliseconds(0));
    std::lock_guard lock(mu);
    if (stopping) return;
    auto it = by_conn.find(&c);
    // A frame can arrive before the sweep adopted its connection, so it is adopted here.
    if (it == by_conn.end()) {
      adopt_accepted();
      it = by_conn.find(&c);
      // By the time the lookup fails here, the session's listener is already being stopped.
      if (it == by_conn.end()) return;  // its listener is being stopped
    }
    deliver_locked(it->second, m);
  }

  void record(const Session& s, LinkKind kind, const std::vector<uint8_t>& m) {
    RecordedFrame f;
    f.session = s.id;
    f.link = kind;
    if (s.registered) f.node = s.ip;
    // Frames before registration are bare, so their header fields are not parsed.
    f.bare = !s.registered;
    if (!f.bare && m.size() >= kHeader) {
      f.type = m[0] & 0x7F;
      f.ttl = m[1];
      f.flags = m[2];
      f.src = Ipv4::from_bytes(&m[8]);
      f.dst = Ipv4::from_bytes(&m[12]);
    }
    f.bytes = m;
    recorded.push_back(std::move(f));
    // For example, with `max_recorded` 100, the 101st frame pushes out the oldest; 0 keeps
    // everything.
    if (options.max_recorded && recorded.size() > options.max_recorded) recorded.pop_front();
    cv.notify_all();
  }

  bool usable(Ipv4 ip) const {
    const auto& n = options.network;
    // Excludes the network, broadcast and gateway addresses and anything outside the prefix.
    return n.contains(ip) && ip != n.network() && ip != n.broadcast() && ip != gateway();
  }

  std::optional<Ipv4> lowest_free(const Network& net, std::optional<Ipv4> skip) const {
    const auto& n = options.network;
    for (uint32_t v = n.network().value() + 2; v < n.broadcast().value(); ++v) {
      const Ipv4 ip(v);
      if (skip && ip == *skip) continue;
      if (!net.clients.contains(ip)) return ip;
    }
    return std::nullopt;
  }

  void on_registration(Session& s, const std::vector<uint8_t>& m) {
    auto req = qel_core::protocol::decode_message<pc::RequestMessage>(m);
    // Any undecodable first frame ends the session as a rejection.
    if (!req) return reject(s, "garbage instead of a registration: " + req.error().full());
    // Join requests come over the same first-frame path and are handled by `on_join`.
    if (req->has_subscription_register() || req->has_subscription_config()) {
      return on_join(s, *req);
    }
    if (!req->has_reg()) return reject(s, "the first frame is not a registration");
    const auto& reg = req->reg();
    const auto& k = reg_knobs;

    // Marks the session answered, so the sweep will not time it out, and later frames are ignored.
    auto answer_only = [&](pc::ResponseMessage r) {
      s.answered = true;
      send(s, encode(r));
    };
    // Every answer other than `Reg` leaves the session unregistered and changes no network.
    switch (k.answer) {
      case RegistrationKnobs::Answer::Reg:
        break;
      case RegistrationKnobs::Answer::Error: {
        pc::ResponseMessage r;
        r.mutable_error()->set_code(k.error_code);
        r.mutable_error()->set_message(k.error_message);
        return answer_only(r);
      }
      case RegistrationKnobs::Answer::ConfirmReg: {
        pc::ResponseMessage r;
        r.mutable_confirm_reg()->set_success(true);
        return answer_only(r);
      }
      case RegistrationKnobs::Answer::FastReg: {
        pc::ResponseMessage r;
        r.mutable_fast_reg()->set_success(true);
        return answer_only(r);
      }
      case RegistrationKnobs::Answer::Subscription: {
        pc::ResponseMessage r;
        r.mutable_subscription_pong()->set_nonce(1);
        return answer_only(r);
      }
      case RegistrationKnobs::Answer::Never:
        // Answered without sending, so the session stays open and silent without timing out.
        s.answered = true;
        return;
      case RegistrationKnobs::Answer::Close:
        // The session was never registered, so there is nothing to notify.
        end_session(s, "closed instead of answering", false);
        return;
    }

    auto& net = networks[reg.network_code()];
    // The address: the requested one when it is usable and free (or this
    // device's), else the device's earlier one, else the lowest free one.
    std::optional<Ipv4> ip;
    std::optional<Ipv4> previous;
    // Only node entries (type 0) with a non-empty device id count. If several match, the highest
    // address wins.
    for (auto& [a, e] : net.clients) {
      if (e.client_type == 0 && !e.device_id.empty() && e.device_id == reg.device_id()) {
        previous = a;
      }
    }
    if (reg.has_virtual_ip()) {
      const Ipv4 want(reg.virtual_ip());
      auto it = net.clients.find(want);
      // A requested address is granted when it is usable and either free or held by an entry with
      // the same device id.
      if (usable(want) && (it == net.clients.end() || it->second.device_id == reg.device_id())) {
        ip = want;
      }
    }
    if (!ip) ip = previous;
    if (!ip) ip = lowest_free(net, std::nullopt);
    // `different_ip` replaces the chosen address with the lowest free one that differs from it; if
    // .2 was chosen and .3 is free, .3 is given.
    if (ip && k.different_ip) ip = lowest_free(net, *ip);
    if (!ip) {
      pc::ResponseMessage r;
      // Error code 2 when the network has no free address.
      r.mutable_error()->set_code(2);
      r.mutable_error()->set_message("no free virtual address");
      return answer_only(r);
    }

    std::vector<Ipv4> changed{*ip};
    // The device's old entry goes away: its links are ended without notification, and the old
    // address joins `changed` so peers see it removed.
    if (previous && *previous != *ip) {
      // The device moves: its old entry goes.
      for (auto* old : sessions_of(net, *previous)) end_session(*old, "device moved", false);
      net.clients.erase(*previous);
      changed.push_back(*previous);
    }

    ClientEntry e;
    e.ip = *ip;
    e.online = true;
    e.device_id = reg.device_id();
    e.name = reg.device_name();
    e.version = reg.version();
    if (reg.has_key_sign()) e.key_sign = reg.key_sign();
    for (const auto& sub : reg.advertised_subnets()) {
      e.advertised_subnets.push_back(
          base::Ipv4Net(Ipv4(sub.network()), uint8_t(std::min<uint32_t>(sub.prefix_len(), 32))));
    }
    e.allow_ikev2 = reg.allow_ikev2();
    e.allow_wireguard = reg.allow_wireguard();
    e.instance_token.assign(reg.instance_token().begin(), reg.instance_token().end());
    e.server_index = reg.server_index();

    pc::ResponseMessage r;
    auto* out = r.mutable_reg();
    // The subscription is verified only when a key is known for the pair of auth texts and the
    // client proof matches. Otherwise the answer has no subscription part, the entry stays
    // unverified and `push_config` later sends no proof.
    if (reg.has_subscription()) {
      const auto& auth = reg.subscription();
      auto key = sub_keys.find({auth.auth_text(), auth.auth_text2()});
      const auto nonce = test_support::as_bytes(auth.client_nonce());
      if (key != sub_keys.end() &&
          std::ranges::equal(qel_core::protocol::client_proof(key->second, nonce),
                             test_support::as_bytes(auth.client_proof()))) {
        e.subscription_verified = true;
        s.sub_key = key->second;
        s.client_nonce.assign(nonce.begin(), nonce.end());
        s.sub_network_code = auth.auth_text();
        s.sub_device_id = auth.auth_text2();
        const auto server_nonce = random_bytes(32);
        const auto proof = qel_core::protocol::server_proof(key->second, nonce, server_nonce);
        auto* p = out->mutable_subscription();
        p->set_server_nonce(std::string(server_nonce.begin(), server_nonce.end()));
        p->set_server_proof(std::string(proof.begin(), proof.end()));
        p->set_target_revision(k.target_revision);
      }
    }
    const Ipv4 gw = k.gateway == RegistrationKnobs::Gateway::EqualsIp  ? *ip
                    : k.gateway == RegistrationKnobs::Gateway::Outside ? Ipv4(192, 0, 2, 1)
                                                                       : gateway();
    // `zero_ip` changes only the answer; the server still records the real address.
    out->set_ip(k.zero_ip ? 0 : ip->value());
    out->set_prefix_len(k.prefix_len.value_or(options.network.prefix_len()));
    out->set_gateway(gw.value());
    out->set_server_version(options.server_version);
    out->set_subnet_sync_supported(k.subnet_sync_supported);
    out->set_subscription_config_supported(k.subscription_config_supported);
    // A knob overrides the random instance id for this answer.
    const auto& sid = k.server_instance_id
                          ? *k.server_instance_id
                          : std::vector<uint8_t>(instance_id.begin(), instance_id.end());
    out->set_server_instance_id(std::string(sid.begin(), sid.end()));
    out->set_multi_link_supported(k.multi_link_supported);

    // The session becomes registered only after the answer is built, and its id is appended last
    // so it is the newest link.
    s.registered = true;
    s.network_code = reg.network_code();
    s.ip = *ip;
    net.clients[*ip] = std::move(e);
    net.last_connected[*ip] = now_ms();
    net.session_of[*ip].push_back(s.id);
    ++net.data_version;
    SPDLOG_LOGGER_INFO(log(), "session {} registered {} in network \"{}\" over {}", s.id, *ip,
                       s.network_code, link_name(s.link->kind()));

    // The answer first: the client reads exactly one bare frame.
    send(s, encode(r));
    // The new node gets the full table, and the others get deltas with the new address and any
    // moved one.
    send_table(s, net, true);
    send_deltas(net, changed, *ip);
  }

  // ---- joins ----

  // The envelope of `push` for a connection whose nonce is `client_nonce`.
  pc::SubscriptionConfigEnvelope envelope(const ConfigPush& push,
                                          const std::array<uint8_t, 32>& key,
                                          std::span<const uint8_t> client_nonce,
                                          const std::string& network_code,
                                          const std::string& device_id) {
    // Builds a push envelope whose proof binds the join key, the connection's client nonce and a
    // fresh server nonce. `bad_proof` flips a bit of the proof, `wrong_identity` appends "-other"
    // to the device id and `wrong_hash` flips a bit of the content digest.
    pc::SubscriptionConfigEnvelope env;
    env.set_revision(push.revision);
    auto* c = env.mutable_config();
    c->set_toml(push.toml);
    c->set_managed_ip(push.managed_ip.value());
    c->set_managed_prefix_len(push.managed_prefix_len);
    c->set_managed_device_name(push.managed_device_name);
    const auto server_nonce = random_bytes(32);
    auto* p = env.mutable_server_proof();
    p->set_server_nonce(std::string(server_nonce.begin(), server_nonce.end()));
    auto proof = qel_core::protocol::server_proof(key, client_nonce, server_nonce);
    if (push.bad_proof) proof[0] ^= 1;
    p->set_server_proof(std::string(proof.begin(), proof.end()));
    p->set_target_revision(push.revision);
    env.set_network_code(network_code);
    env.set_device_id(push.wrong_identity ? device_id + "-other" : device_id);
    env.set_source_server_id(push.source_server_id);
    auto hash = qel_core::protocol::envelope_content_digest(
        push.toml, push.managed_ip.value(), push.managed_prefix_len, push.managed_device_name);
    if (push.wrong_hash) hash[0] ^= 1;
    env.set_content_sha256(std::string(hash.begin(), hash.end()));
    return env;
  }

  void on_join(Session& s, const pc::RequestMessage& req) {
    const bool preview = req.has_subscription_config();
    const auto& body = preview ? req.subscription_config() : req.subscription_register();
    // Set first, so even an error answer or silence keeps the session from timing out.
    s.answered = true;
    auto it = joins.find(body.join_id());
    JoinEvent ev;
    ev.kind = preview ? JoinEvent::Kind::Preview : JoinEvent::Kind::Register;
    ev.session = s.id;
    ev.value = body.revision();
    ev.instance_id.assign(body.instance_id().begin(), body.instance_id().end());
    // Field 6 is written only when it holds a revision above 0.
    ev.has_field_6 = body.revision() != 0;
    auto answer_error = [&](uint32_t code, const std::string& message) {
      pc::ResponseMessage r;
      r.mutable_error()->set_code(code);
      r.mutable_error()->set_message(message);
      send(s, encode(r));
    };
    // An unknown join id records no event.
    if (it == joins.end()) return answer_error(404, "unknown join id");
    auto& join = it->second;
    const auto nonce = test_support::as_bytes(body.client_nonce());
    ev.proof_ok = std::ranges::equal(qel_core::protocol::client_proof(join.setup.key, nonce),
                                     test_support::as_bytes(body.client_proof()));
    // The event records the proof result before answering, so a failed proof is visible to tests
    // too.
    join.events.push_back(ev);
    cv.notify_all();
    if (!ev.proof_ok) return answer_error(403, "invalid client proof");
    const auto& k = join.knobs;
    switch (k.answer) {
      case JoinKnobs::Answer::Envelope:
        break;
      case JoinKnobs::Answer::Error:
        return answer_error(k.error_code, k.error_message);
      case JoinKnobs::Answer::OtherKind: {
        pc::ResponseMessage r;
        r.mutable_subscription_pong()->set_nonce(1);
        return send(s, encode(r));
      }
      case JoinKnobs::Answer::Silence:
        return;
      case JoinKnobs::Answer::Close:
        return end_session(s, "join closed instead of answering", false);
    }
    // A copy of the stored config; the join knobs set its corruption flags for this answer only.
    auto config = join.setup.config;
    config.wrong_hash = k.wrong_hash;
    config.bad_proof = k.bad_proof;
    config.wrong_identity = k.wrong_identity;
    auto env =
        envelope(config, join.setup.key, nonce, join.setup.network_code, join.setup.device_id);
    pc::ResponseMessage r;
    // A preview answers without making the session a control connection, so its later frames are
    // ignored.
    if (preview) {
      *r.mutable_subscription_config() = std::move(env);
      return send(s, encode(r));
    }
    *r.mutable_subscription_register()->mutable_config() = std::move(env);
    // A register answer turns the session into a control connection for `push_join`, with the
    // nonce its proofs will use.
    s.join_id = body.join_id();
    s.joined = true;
    s.client_nonce.assign(nonce.begin(), nonce.end());
    send(s, encode(r));
  }

  void on_join_frame(Session& s, const std::vector<uint8_t>& m) {
    auto req = qel_core::protocol::decode_message<pc::RequestMessage>(m);
    auto it = joins.find(s.join_id);
    // A join removed from `joins` or an undecodable frame ends the session as a rejection.
    if (!req || it == joins.end()) return reject(s, "garbage on a control connection");
    JoinEvent ev;
    ev.session = s.id;
    if (req->has_subscription_ack()) {
      ev.kind = JoinEvent::Kind::Ack;
      ev.value = req->subscription_ack().revision();
      ev.status = req->subscription_ack().status();
    } else if (req->has_subscription_ping()) {
      ev.kind = JoinEvent::Kind::Ping;
      ev.value = req->subscription_ping().nonce();
      // Pongs echo the ping's nonce and are sent only when the join's `pongs` knob is set.
      if (it->second.knobs.pongs) {
        pc::ResponseMessage r;
        r.mutable_subscription_pong()->set_nonce(ev.value);
        send(s, encode(r));
      }
    } else {
      // Only acks and pings are accepted on a control connection.
      return reject(s, "unexpected request on a control connection");
    }
    it->second.events.push_back(std::move(ev));
    cv.notify_all();
  }

  std::vector<Session*> join_sessions(const std::string& join_id) {
    std::vector<Session*> out;
    for (auto& [id, s] : sessions) {
      if (s->joined && s->join_id == join_id) out.push_back(s.get());
    }
    return out;
  }

  void on_overlay(Session& s, const std::vector<uint8_t>& m) {
    // Frames shorter than the header and unknown types end the session.
    if (m.size() < kHeader) return reject(s, fmt::format("frame of {} bytes", m.size()));
    const uint8_t type = m[0] & 0x7F;
    if (!qel_core::protocol::is_valid_msg_type(type)) {
      return reject(s, fmt::format("invalid message type {}", type));
    }
    const auto t = MsgType(type);
    const bool to_server = (m[2] & kServerFlag) != 0;
    const Ipv4 src = Ipv4::from_bytes(&m[8]);
    const Ipv4 dst = Ipv4::from_bytes(&m[12]);
    const std::span<const uint8_t> payload(m.data() + kHeader, m.size() - kHeader);
    auto& net = networks[s.network_code];
    if (to_server) {
      on_server_packet(s, net, t, dst, payload);
    } else {
      on_relay(s, net, t, src, dst, m, payload);
    }
  }

  void on_server_packet(Session& s, Network& net, MsgType t, Ipv4 dst,
                        std::span<const uint8_t> payload) {
    switch (t) {
      case MsgType::PingTurn: {
        // Echoes the first 16 payload bytes, padded with zeros. Bytes 8 to 15 are read as the
        // big-endian table version the node holds, and a mismatch sends the full table after the
        // pong; for example, version 3 against `data_version` 5 does.
        std::array<uint8_t, 16> echo{};
        std::copy_n(payload.begin(), std::min<size_t>(16, payload.size()), echo.begin());
        uint64_t version = 0;
        for (int i = 8; i < 16; ++i) version = version << 8 | echo[size_t(i)];
        auto pong = packet(MsgType::PongTurn, 0x11, kServerFlag, gateway(), s.ip, echo);
        if (knobs.pong_delay.count() > 0) {
          // The delayed pong goes to the session found again by id, so a session closed in the
          // meantime gets nothing.
          later(knobs.pong_delay, s.id, [this, pong](Session& later_s) { send(later_s, pong); });
        } else {
          send(s, std::move(pong));
        }
        if (version != net.data_version) send_table(s, net, true);
        return;
      }
      case MsgType::SubnetSyncReq: {
        auto req = qel_core::protocol::decode_message<pc::SubnetSyncRequest>(payload);
        if (!req) return reject(s, "undecodable SubnetSyncReq: " + req.error().full());
        pc::SubnetSyncResponse res;
        // Lists every online node with its advertised subnets.
        for (auto& [ip, ids] : net.session_of) {
          auto* node = res.add_nodes();
          node->set_ip(ip.value());
          for (auto sub : net.clients[ip].advertised_subnets) {
            auto* w = node->add_subnets();
            w->set_network(sub.network().value());
            w->set_prefix_len(sub.prefix_len());
          }
        }
        // The hash covers the response without its hash field. A request carrying the same hash
        // gets no answer.
        const auto hash = sha256(encode(res));
        if (req->snapshot_hash() == std::string(hash.begin(), hash.end())) return;
        res.set_snapshot_hash(std::string(hash.begin(), hash.end()));
        send(s, packet(MsgType::SubnetSyncRes, 0x11, kServerFlag, gateway(), s.ip, encode(res)));
        return;
      }
      case MsgType::FastReg: {
        auto req = qel_core::protocol::decode_message<pc::RequestMessage>(payload);
        if (!req || !req->has_fast_reg()) return reject(s, "undecodable FastReg");
        pc::ResponseMessage r;
        // The `Error` knob answers with error code 3.
        if (knobs.fast_reg == Knobs::FastRegAnswer::Error) {
          r.mutable_error()->set_code(3);
          r.mutable_error()->set_message("fast registration refused");
        } else {
          // Success needs the `Success` knob. Asking for the node's current address succeeds
          // without change; another address succeeds only when it is usable and unused, and then
          // the node moves.
          bool ok = knobs.fast_reg == Knobs::FastRegAnswer::Success;
          const Ipv4 want(req->fast_reg().ip());
          if (ok && want != s.ip) {
            ok = usable(want) && !net.clients.contains(want);
            if (ok) move_node(s, net, want);
          }
          r.mutable_fast_reg()->set_success(ok);
        }
        send(s, packet(MsgType::FastReg, 0x11, kServerFlag, gateway(), s.ip, encode(r)));
        return;
      }
      case MsgType::RpcReq: {
        auto req = qel_core::protocol::decode_message<pc::RpcMessageRequest>(payload);
        if (!req) return reject(s, "undecodable RpcReq: " + req.error().full());
        // With `rpc_reply` off the request goes unanswered.
        if (!knobs.rpc_reply) return;
        pc::RpcMessageResponse res;
        res.set_id(req->id());
        auto* list = res.mutable_client_list_res();
        // Lists every entry, including offline nodes and virtual clients.
        for (auto& [ip, e] : net.clients) {
          auto* info = list->add_list();
          info->set_name(e.name);
          info->set_version(e.version);
          info->set_ip(ip.value());
          if (e.key_sign) info->set_key_sign(*e.key_sign);
          info->set_online(e.online);
          info->set_last_connected_time(net.last_connected[ip]);
          info->set_id(e.device_id);
          info->set_client_type(pc::ClientType(e.client_type));
        }
        send(s, packet(MsgType::RpcRes, 0x11, kServerFlag, gateway(), s.ip, encode(res)));
        return;
      }
      case MsgType::Turn: {
        // Only ICMP echo requests addressed to the gateway are answered, with ttl byte 0xFF;
        // everything else sent to the server is dropped.
        if (dst != gateway()) return;
        if (auto reply = icmp_echo_reply(payload)) {
          send(s, packet(MsgType::Turn, 0xFF, kServerFlag, gateway(), s.ip, *reply));
        }
        return;
      }
      default:
        return;
    }
  }

  // Moves the entry, its last-connected time and every link of the node to `to`, then tells all
  // online nodes, the mover included, about both addresses.
  void move_node(Session& s, Network& net, Ipv4 to) {
    const Ipv4 from = s.ip;
    auto e = std::move(net.clients[from]);
    net.clients.erase(from);
    e.ip = to;
    net.clients[to] = std::move(e);
    net.last_connected[to] = net.last_connected[from];
    // Every link of the node moves with it.
    for (auto* other : sessions_of(net, from)) other->ip = to;
    net.session_of[to] = std::move(net.session_of[from]);
    net.session_of.erase(from);
    ++net.data_version;
    const Ipv4 changed[] = {from, to};
    send_deltas(net, changed, std::nullopt);
  }

  void on_relay(Session& s, Network& net, MsgType t, Ipv4 src, Ipv4 dst,
                const std::vector<uint8_t>& whole, std::span<const uint8_t> payload) {
    // Never sends back to the sender's address. It only reaches node entries (type 0) that have an
    // online session, uses the newest link, and does nothing while muted.
    auto forward = [&](Ipv4 to, const std::vector<uint8_t>& bytes) {
      if (to == s.ip) return;
      auto c = net.clients.find(to);
      if (c == net.clients.end() || c->second.client_type != 0) return;
      auto* target = session_of(net, to);
      if (!target || knobs.muted) return;
      // Counted by the packet that goes out (the inner one of a selective
      // broadcast), as its receiver sees it.
      const bool whole_packet = bytes.size() >= kHeader;
      // Counts with the outgoing packet's own source and type when it has a header. For a
      // selective broadcast that is the inner packet, so `relayed` matches what the receiver sees.
      relay_counts.add(whole_packet ? Ipv4::from_bytes(&bytes[8]) : src, to,
                       whole_packet ? uint8_t(bytes[0] & 0x7F) : uint8_t(t), bytes.size());
      send(*target, bytes);
    };
    // Selective broadcasts are decoded only when the destination is unspecified. Targets are
    // resolved against the network's prefix around the gateway.
    if ((t == MsgType::ExcludeBroadcast || t == MsgType::TargetBroadcast) && dst.is_unspecified()) {
      auto view = qel_core::protocol::SelectiveBroadcastView::decode(payload);
      if (!view) return reject(s, "undecodable selective broadcast: " + view.error().full());
      const std::vector<uint8_t> data(view->data().begin(), view->data().end());
      std::set<Ipv4> listed;
      auto targets = view->targets(base::Ipv4Net(gateway(), options.network.prefix_len()));
      while (auto ip = targets.next()) listed.insert(*ip);
      // Target broadcasts go only to the listed addresses. Exclude broadcasts go to every online
      // node except the sender and the listed ones.
      if (t == MsgType::TargetBroadcast) {
        for (Ipv4 ip : listed) forward(ip, data);
      } else {
        std::vector<Ipv4> all;
        for (auto& [ip, ids] : net.session_of) all.push_back(ip);
        for (Ipv4 ip : all) {
          if (ip != src && !listed.contains(ip)) forward(ip, data);
        }
      }
      return;
    }
    // The destination must be a virtual client of the matching type (1 for IKEv2, 2 for
    // WireGuard). The server answers ICMP echoes for it, with that client's address as the source.
    if (t == MsgType::Ikev2Relay || t == MsgType::WireGuardRelay) {
      auto c = net.clients.find(dst);
      const uint8_t want = t == MsgType::Ikev2Relay ? 1 : 2;
      if (c == net.clients.end() || c->second.client_type != want) return;
      if (auto reply = icmp_echo_reply(payload)) {
        send(s, packet(t, 0xFF, kServerFlag, dst, s.ip, *reply));
      }
      return;
    }
    // The broadcast reaches every online node, and `forward` skips the sender.
    if (dst.is_broadcast()) {
      std::vector<Ipv4> all;
      for (auto& [ip, ids] : net.session_of) all.push_back(ip);
      for (Ipv4 ip : all) forward(ip, whole);
      return;
    }
    forward(dst, whole);
  }
};

// ---- TestServer ----

TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>(options)) {
  // The ports are stored before the listeners start, because `start_listener` binds whatever is
  // stored.
  impl_->tls_port = options.tls_tcp_port;
  impl_->wss_port = options.wss_port;
  impl_->quic_port = options.quic_port;
  if (options.tls_tcp) impl_->start_listener(LinkKind::TlsTcp);
  if (options.wss) impl_->start_listener(LinkKind::Wss);
  if (options.quic) impl_->start_listener(LinkKind::Quic);
  // The sweep starts last, once the listeners exist.
  impl_->start_sweep();
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Muting first means nothing is sent during teardown, including the offline deltas of stopped
    // listeners.
    impl_->knobs.muted = true;
  }
  // Sets `timers_closing` and cancels the sweep and every pending delay, so no timer callback
  // starts new work after this.
  impl_->timers.stop([impl = impl_.get()] {
    impl->timers_closing = true;
    if (impl->sweep_timer) impl->sweep_timer->cancel();
    for (auto& t : impl->pending) t->cancel();
  });
  impl_->stop_listener(LinkKind::TlsTcp);
  impl_->stop_listener(LinkKind::Wss);
  impl_->stop_listener(LinkKind::Quic);
  std::lock_guard lock(impl_->mu);
  // Set last, so frames still arriving during teardown are ignored after the listeners are gone.
  impl_->stopping = true;
}

uint16_t TestServer::tls_tcp_port() const {
  std::lock_guard lock(impl_->mu);
  // 0 when that listener is not running.
  return impl_->tls ? impl_->tls_port : 0;
}
uint16_t TestServer::wss_port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wss ? impl_->wss_port : 0;
}
uint16_t TestServer::quic_port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->quic ? impl_->quic_port : 0;
}
const test_support::TestCert& TestServer::cert() const { return impl_->cert; }
const test_support::TestCert& TestServer::other_cert() const { return impl_->other; }
std::string TestServer::cert_mode_text() const {
  // The same fingerprint pin `RawClient` uses, as text.
  return "finger:" + base::to_hex(impl_->cert.fingerprint);
}
std::string TestServer::tls_tcp_url() const {
  std::lock_guard lock(impl_->mu);
  // Uses the stored port, even while the listener is stopped.
  return fmt::format("tcp://{}:{}", impl_->options.bind_address, impl_->tls_port);
}
std::string TestServer::wss_url() const {
  std::lock_guard lock(impl_->mu);
  return fmt::format("wss://{}:{}", impl_->options.bind_address, impl_->wss_port);
}
std::string TestServer::quic_url() const {
  std::lock_guard lock(impl_->mu);
  return fmt::format("quic://{}:{}", impl_->options.bind_address, impl_->quic_port);
}
std::string TestServer::url(LinkKind kind) const {
  // `TlsTcp` and any value outside the enum give the TLS URL.
  switch (kind) {
    case LinkKind::Wss:
      return wss_url();
    case LinkKind::Quic:
      return quic_url();
    case LinkKind::TlsTcp:
      break;
  }
  return tls_tcp_url();
}
// Truncated, so host bits in the configured network are cleared.
base::Ipv4Net TestServer::network() const { return impl_->options.network.trunc(); }
base::Ipv4 TestServer::gateway() const { return impl_->gateway(); }
const std::array<uint8_t, 32>& TestServer::server_instance_id() const { return impl_->instance_id; }

void TestServer::set_registration_knobs(RegistrationKnobs knobs) {
  std::lock_guard lock(impl_->mu);
  // Takes effect with the next registration.
  impl_->reg_knobs = std::move(knobs);
}
void TestServer::set_knobs(Knobs knobs) {
  std::lock_guard lock(impl_->mu);
  impl_->knobs = knobs;
}
Knobs TestServer::knobs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->knobs;
}
void TestServer::add_subscription_key(const std::string& network_code, const std::string& device_id,
                                      const std::array<uint8_t, 32>& key) {
  std::lock_guard lock(impl_->mu);
  impl_->sub_keys[{network_code, device_id}] = key;
}

void TestServer::add_join(JoinSetup join) {
  std::lock_guard lock(impl_->mu);
  // Also registers the join's key, so a registration proving that key is verified.
  impl_->sub_keys[{join.network_code, join.device_id}] = join.key;
  const auto id = join.join_id;
  impl_->joins[id].setup = std::move(join);
}

void TestServer::set_join_knobs(const std::string& join_id, JoinKnobs knobs) {
  std::lock_guard lock(impl_->mu);
  impl_->joins[join_id].knobs = std::move(knobs);
}

std::string TestServer::join_link(const std::string& join_id, LinkKind kind) const {
  // The URLs are built before locking because `wss_url` and `tls_tcp_url` take `mu` themselves.
  // Any kind other than WSS gives the TLS URL.
  const std::string server = kind == LinkKind::Wss ? wss_url() : tls_tcp_url();
  std::lock_guard lock(impl_->mu);
  // `at` throws for an unknown join id.
  const auto& key = impl_->joins.at(join_id).setup.key;
  // A JSON of the server URL, fingerprint pin, join id and base64url key, which is then
  // base64url-encoded whole behind the link prefix.
  const auto json = fmt::format(
      R"({{"v":2,"server":"{}","cert_mode":"finger:{}","join_id":"{}","credential_key":"{}"}})",
      server, base::to_hex(impl_->cert.fingerprint), join_id, test_support::base64url_encode(key));
  return "qel2://join/2/" + test_support::base64url_encode(std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

size_t TestServer::push_join(const std::string& join_id, const ConfigPush& push) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->joins.find(join_id);
  if (it == impl_->joins.end()) return 0;
  auto& setup = it->second.setup;
  // Only an uncorrupted push replaces the stored config, so later answers still carry the last
  // good one.
  if (!push.wrong_hash && !push.bad_proof && !push.wrong_identity) setup.config = push;
  auto targets = impl_->join_sessions(join_id);
  for (auto* s : targets) {
    pc::ResponseMessage r;
    *r.mutable_subscription_push() =
        impl_->envelope(push, setup.key, s->client_nonce, setup.network_code, setup.device_id);
    impl_->send(*s, encode(r));
  }
  return targets.size();
}

size_t TestServer::send_join_frame(const std::string& join_id, std::vector<uint8_t> frame) {
  std::lock_guard lock(impl_->mu);
  auto targets = impl_->join_sessions(join_id);
  for (auto* s : targets) impl_->send(*s, frame);
  return targets.size();
}

std::vector<JoinEvent> TestServer::join_events(const std::string& join_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->joins.find(join_id);
  return it == impl_->joins.end() ? std::vector<JoinEvent>{} : it->second.events;
}

size_t TestServer::join_sessions(const std::string& join_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->join_sessions(join_id).size();
}

void TestServer::drop_joins(const std::string& join_id) {
  std::lock_guard lock(impl_->mu);
  // Ends the join's control connections without notification.
  for (auto* s : impl_->join_sessions(join_id)) impl_->end_session(*s, "dropped", false);
}

// Adds an online IKEv2 (type 1) or WireGuard (any other type) entry with no session. It stays
// online, is never a relay target and only answers through the IKEv2 and WireGuard relay paths.
void TestServer::add_virtual_client(const std::string& network_code, base::Ipv4 ip,
                                    uint8_t client_type) {
  std::lock_guard lock(impl_->mu);
  auto& net = impl_->networks[network_code];
  ClientEntry e;
  e.ip = ip;
  e.online = true;
  e.client_type = client_type;
  e.name = client_type == 1 ? "ikev2 client" : "wireguard client";
  net.clients[ip] = e;
  net.last_connected[ip] = now_ms();
  ++net.data_version;
  const Ipv4 changed[] = {ip};
  impl_->send_deltas(net, changed, std::nullopt);
}

bool TestServer::ping_node(base::Ipv4 node, uint64_t time_ms) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  if (!s) return false;
  std::array<uint8_t, 8> t{};
  // Big-endian: for example, `time_ms` 0x0102 gives seven zero bytes and then 0x01 0x02... more
  // precisely six zero bytes followed by 0x01 and 0x02.
  for (int i = 0; i < 8; ++i) t[size_t(i)] = uint8_t(time_ms >> (56 - 8 * i));
  impl_->send(*s, packet(MsgType::Ping, 0x11, kServerFlag, impl_->gateway(), node, t));
  return true;
}

bool TestServer::push_config(base::Ipv4 node, const ConfigPush& push) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  if (!s) return false;
  pc::SubscriptionConfigEnvelope env;
  env.set_revision(push.revision);
  auto* c = env.mutable_config();
  c->set_toml(push.toml);
  c->set_managed_ip(push.managed_ip.value());
  c->set_managed_prefix_len(push.managed_prefix_len);
  c->set_managed_device_name(push.managed_device_name);
  const auto server_nonce = random_bytes(32);
  auto* p = env.mutable_server_proof();
  p->set_server_nonce(std::string(server_nonce.begin(), server_nonce.end()));
  // Without a verified subscription the envelope carries only the server nonce and no proof.
  if (s->sub_key) {
    const auto proof = qel_core::protocol::server_proof(*s->sub_key, s->client_nonce, server_nonce);
    p->set_server_proof(std::string(proof.begin(), proof.end()));
  }
  p->set_target_revision(push.revision);
  env.set_network_code(s->sub_network_code);
  env.set_device_id(push.wrong_identity ? s->sub_device_id + "-other" : s->sub_device_id);
  env.set_source_server_id(push.source_server_id);
  // The content hash here covers the TOML bytes, the managed address octets, the prefix length and
  // the device name. `wrong_hash` appends '!' before hashing.
  std::vector<uint8_t> content(push.toml.begin(), push.toml.end());
  const auto octets = push.managed_ip.octets();
  content.insert(content.end(), octets.begin(), octets.end());
  content.push_back(push.managed_prefix_len);
  content.insert(content.end(), push.managed_device_name.begin(), push.managed_device_name.end());
  if (push.wrong_hash) content.push_back('!');
  const auto hash = sha256(content);
  env.set_content_sha256(std::string(hash.begin(), hash.end()));
  impl_->send(*s, packet(MsgType::SubscriptionConfigPush, 0x11, kServerFlag, impl_->gateway(), node,
                         encode(env)));
  return true;
}

bool TestServer::send_frame(base::Ipv4 node, std::vector<uint8_t> frame) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  if (!s) return false;
  // The frame is sent as given, on the node's newest link.
  impl_->send(*s, std::move(frame));
  return true;
}

bool TestServer::push_client_table(base::Ipv4 node) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  if (!s) return false;
  impl_->send_table(*s, impl_->networks[s->network_code], true);
  return true;
}

bool TestServer::inject_ws(base::Ipv4 node, WsInject what) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  return s && s->link->inject_ws(what);
}

bool TestServer::close_mid_frame(base::Ipv4 node) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  if (!s) return false;
  // A length of 32 followed by only 10 bytes, then the end.
  std::vector<uint8_t> half{0, 0, 0, 32};
  half.resize(14, 0x87);
  if (!s->link->send_raw(std::move(half))) return false;
  impl_->end_session(*s, "closed in the middle of a frame", true);
  return true;
}

bool TestServer::send_oversized_length(base::Ipv4 node) {
  std::lock_guard lock(impl_->mu);
  auto* s = impl_->node_session(node);
  if (!s) return false;
  // 8 MiB + 1 = 8388609. TLS and QUIC get only the raw 4-byte length. Other links are sent a full
  // message of that many zero bytes, so the method returns true whenever the node is online.
  constexpr uint32_t kLen = 8 * 1024 * 1024 + 1;
  if (s->link->send_raw(
          {uint8_t(kLen >> 24), uint8_t(kLen >> 16), uint8_t(kLen >> 8), uint8_t(kLen)})) {
    return true;
  }
  s->link->send(std::vector<uint8_t>(kLen, 0));
  return true;
}

void TestServer::drop_node(base::Ipv4 node) {
  std::lock_guard lock(impl_->mu);
  // Ends only the node's newest link and notifies peers.
  if (auto* s = impl_->node_session(node)) impl_->end_session(*s, "dropped by the test", true);
}

void TestServer::drop_all() {
  std::lock_guard lock(impl_->mu);
  std::vector<std::shared_ptr<Session>> all;
  // Copied first because `end_session` erases from `sessions`. Nobody is notified.
  for (auto& [id, s] : impl_->sessions) all.push_back(s);
  for (auto& s : all) impl_->end_session(*s, "dropped by the test", false);
}

void TestServer::stop_listener(LinkKind kind) { impl_->stop_listener(kind); }

void TestServer::start_listener(LinkKind kind) {
  {
    std::lock_guard lock(impl_->mu);
    // Starting a running listener does nothing. The check and the start are split because
    // `Impl::start_listener` takes `mu` itself.
    if ((kind == LinkKind::TlsTcp && impl_->tls) || (kind == LinkKind::Wss && impl_->wss) ||
        (kind == LinkKind::Quic && impl_->quic)) {
      return;
    }
  }
  impl_->start_listener(kind);
}

std::vector<ClientEntry> TestServer::clients(const std::string& network_code) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ClientEntry> out;
  auto it = impl_->networks.find(network_code);
  if (it == impl_->networks.end()) return out;
  for (auto& [ip, e] : it->second.clients) out.push_back(e);
  return out;
}

uint64_t TestServer::data_version(const std::string& network_code) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->networks.find(network_code);
  return it == impl_->networks.end() ? 0 : it->second.data_version;
}

RelayCount TestServer::relayed(base::Ipv4 src, base::Ipv4 dst, uint8_t type) const {
  // No lock: the counters are atomic.
  return impl_->relay_counts.get(src, dst, type);
}

std::vector<RelayCount> TestServer::relay_counts() const { return impl_->relay_counts.all(); }

size_t TestServer::online_count() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // Counts online addresses, so a node with two links counts once.
  for (auto& [code, net] : impl_->networks) n += net.session_of.size();
  return n;
}

size_t TestServer::links(base::Ipv4 node) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // Counts this address's live sessions across all networks.
  for (auto& [code, net] : impl_->networks) n += impl_->sessions_of(net, node).size();
  return n;
}

bool TestServer::wait_online(size_t n, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polls every 5 ms for exactly `n`, so it fails when there are more nodes as well as fewer, and
  // can overrun `wait` by up to one poll.
  while (online_count() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<RecordedFrame> TestServer::frames() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}

std::optional<RecordedFrame> TestServer::wait_frame(
    const std::function<bool(const RecordedFrame&)>& pred, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedFrame> found;
  // Each wake rescans the whole deque and returns the oldest match, including frames recorded
  // before the call. The predicate runs with `mu` held, so it must not call a method that locks.
  // On timeout the result is empty.
  impl_->cv.wait_for(lock, wait, [&] {
    for (auto& f : impl_->recorded) {
      if (pred(f)) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t TestServer::count_frames(const std::function<bool(const RecordedFrame&)>& pred) const {
  std::lock_guard lock(impl_->mu);
  // The predicate runs with `mu` held.
  return size_t(std::count_if(impl_->recorded.begin(), impl_->recorded.end(), pred));
}

void TestServer::clear_frames() {
  std::lock_guard lock(impl_->mu);
  // The deque is cleared under `mu`, so a waiting `wait_frame` only sees frames recorded from now
  // on.
  impl_->recorded.clear();
}

size_t TestServer::rejected_sessions() const {
  std::lock_guard lock(impl_->mu);
  // Counts sessions ended through `reject`: bad frames and registration timeouts.
  return impl_->rejected;
}

}  // namespace qel_test
