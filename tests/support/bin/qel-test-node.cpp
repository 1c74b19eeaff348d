// qel-test-node: one network instance as a program, for tests and benchmarks
// that run nodes in network namespaces.
//
//   qel-test-node CONFIG.toml [--threads N] [--control PATH]
//                 [--probe-interval MS] [--route-expiry MS] [--idle MS]
//                 [--peer-pass MS] [--nat-rerun MS] [--nat-tcp-retry MS]
//                 [--punch-pass MS] [--announce MS] [--peer-refresh MS]
//                 [--dns-resolver ADDR:PORT]... [--serve-quic-echo]
//                 [--mapping-idle MS]
//                 [--quic-idle MS]
//
// CONFIG.toml is the configuration file of `qel2 --conf` (the keys of a
// stored configuration). The instance starts as the management service
// starts one: the file is read and checked, the core starts, then the device
// (or, with device_mode "no", only the registration). Once that is done it
// prints one line and flushes it:
//   ready ip=IP/PREFIX dev=NAME        (dev=- with device_mode "no")
// It exits 0 after SIGINT or SIGTERM (the instance is stopped first), 1 when
// the instance stops by itself, 2 when the start fails (the reason on
// stderr). The instance log is written to stderr when the program ends.
//
// The timing options shorten the peer layer's intervals: the route probe
// round, route expiry (both the sweep and the age at which an unconfirmed
// route goes), the silence after which a peer tunnel is dropped, and the
// pass of the configured peer addresses' direct probes; --nat-rerun the
// wait between two NAT type tests, --nat-tcp-retry the wait of the TCP public
// address test after a failed attempt, --punch-pass the pass of the punch
// initiators, --announce the pause between two node announcements (with or
// without a server online, a few milliseconds of jitter).
// --peer-refresh the life of a fetched dynamic peer list.
// --mapping-idle the silence after which a UDP port mapping's client loses
// its stream.
// --dns-resolver (repeatable) replaces the public resolvers that
// dynamic lists published in DNS TXT records are asked at.
//
// --control PATH serves a Unix socket: one command per line, each answered
// with one line, "error ..." or "ok" followed by records separated by " | ",
// each record a list of key=value words:
//   routes      peer= proto= addr= local= rtt= loss= metric= hops=
//   identities  peer= name= version= subnets=  (subnets comma-separated)
//   traffic     peer= tx= rx=                  (bytes sent to / delivered from)
//   subnets     net= via=                      (the combined subnet route list)
//   nat         this node's NAT description and its assistant socket count,
//               one record (tests/support/nat_lab_report.h)
//   quic-echo IP SIZE   one enhanced-tunnel stream to the node serving IP:
//               SIZE bytes (suffix K, M or G) written while the answer is
//               read; one record: bytes= (read back) sent= got= (SHA-256 of
//               both) ms= (the whole exchange)
// --serve-quic-echo makes this node echo every bidirectional tunnel stream
// peers open (it serves no other stream).
// --quic-idle MS shortens the enhanced tunnel's idle time-outs: its own
// connections end after MS of silence (keep-alive every MS/2), accepted
// ones after three times that.
// Before the instance runs (and after it stopped) every command answers
// "error not running".

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "corvane/endpoint/pool.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/start_config.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/task_group.h"
#include "qel_core/core_wiring.h"
#include "qel_core/enhanced_tunnel/quic_over/plugin.h"
#include "qel_core/log_manager.h"
#include "qel_core/port_mapping/mapping_context.h"
#include "qel_core/port_mapping/start_port_mappings.h"
#include "qel_core/tunnel_core/data_path.h"
#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_core/tunnel_core/p2p/transport/task.h"
#include "qel_core/utils/dns_query.h"
#include "support/nat_lab_report.h"

namespace {

namespace asio = boost::asio;
using qel_core::core::NetworkInfo;

constexpr int kExitStopped = 0;
constexpr int kExitEndedByItself = 1;
constexpr int kExitStartFailed = 2;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The checks of a start from a stored file, in the same order.
base::Result<qel_core::context::CoreConfig> load_config(const std::string& path) {
  auto text = read_file(path);
  if (!text) return base::failf(base::ErrorKind::InvalidInput, "Config file not found: {}", path);
  auto config = qel_core::context::StartConfig::from_toml_str(*text);
  if (!config) return base::fail(std::move(config.error()));
  if (config->subscription)
    return base::fail(base::ErrorKind::InvalidInput,
                      "subscription links are not available in this build");
  auto core = qel_core::context::into_core_config(*config);
  if (!core) return base::fail(std::move(core.error()));
  if (auto valid = config->validate(); !valid) return base::fail(std::move(valid.error()));
  return core;
}

// The device name the instance runs with, or "-" without a device.
asio::awaitable<std::string> device_name_of(qel_core::core::CoreHandle& core) {
  auto slot = core.device.slot;
  auto guard = co_await slot->mu.lock();
  if (!slot->state || !slot->state->device) co_return std::string("-");
  co_return slot->state->device->name();
}

namespace quic_over = qel_core::enhanced_tunnel::quic_over;

// Echoes every bidirectional stream; refuses unidirectional ones.
class EchoService final : public quic_over::StreamService {
 public:
  asio::awaitable<void> serve_bi(quic::SendStream send, quic::RecvStream recv,
                                 base::SocketAddr) override {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(send, asio::buffer(buf.data(), n),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) break;
    }
    (void)send.finish();
    co_await send.flushed();
  }
  asio::awaitable<void> serve_uni(quic::RecvStream recv, base::SocketAddr) override {
    recv.stop(0);
    co_return;
  }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    uint8_t d[32];
    EVP_DigestFinal_ex(ctx_, d, nullptr);
    std::string out;
    for (uint8_t b : d) out += fmt::format("{:02x}", b);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

asio::awaitable<std::string> write_pattern(quic::SendStream& send, uint64_t size) {
  Sha256 hash;
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t counter = 0;
  for (uint64_t done = 0; done < size;) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), size - done));
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = counter++ * 0x9E3779B97F4A7C15ull;
      std::memcpy(chunk.data() + i, &v, std::min<size_t>(8, n - i));
    }
    hash.update(chunk.data(), n);
    auto [ec, w] = co_await asio::async_write(send, asio::buffer(chunk.data(), n),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "error write: " + ec.message();
    done += n;
  }
  if (auto f = send.finish(); !f) co_return "error finish: " + f.error().full();
  co_return hash.hex();
}

asio::awaitable<std::pair<uint64_t, std::string>> read_all(quic::RecvStream& recv) {
  Sha256 hash;
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto [ec, n] =
        co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    hash.update(buf.data(), n);
    total += n;
    if (ec == asio::error::eof) co_return std::pair{total, hash.hex()};
    if (ec) co_return std::pair{total, "error read: " + ec.message()};
  }
}

asio::awaitable<std::string> quic_echo(std::shared_ptr<quic_over::StreamOpener> opener,
                                       base::Ipv4 to, uint64_t size) {
  using namespace asio::experimental::awaitable_operators;
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = co_await opener->open_bi(to);
  if (!opened) co_return "error " + opened.error().full();
  auto writing = write_pattern(opened->first, size);
  auto reading = read_all(opened->second);
  auto [sent, got] = co_await (std::move(writing) && std::move(reading));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  if (sent.rfind("error", 0) == 0) co_return sent;
  if (got.second.rfind("error", 0) == 0) co_return got.second;
  co_return fmt::format("ok bytes={} sent={} got={} ms={}", got.first, sent, got.second, ms);
}

std::optional<uint64_t> parse_size(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K':
      unit = 1ull << 10;
      break;
    case 'M':
      unit = 1ull << 20;
      break;
    case 'G':
      unit = 1ull << 30;
      break;
    default:
      break;
  }
  if (unit != 1) digits.pop_back();
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits) * unit;
}

// What the control socket reads: the running instance's peer tables and
// traffic counters (empty while it does not run).
class NodeView {
 public:
  void set(std::shared_ptr<qel_core::tunnel_core::p2p::PeerSide> side,
           std::shared_ptr<qel_core::core::TrafficStats> traffic,
           std::shared_ptr<qel_core::core::RouteState> routes) {
    std::lock_guard lock(mu_);
    side_ = std::move(side);
    traffic_ = std::move(traffic);
    routes_ = std::move(routes);
  }
  void clear() {
    set(nullptr, nullptr, nullptr);
    set_nat(nullptr, nullptr);
    set_quic(nullptr, {});
  }
  std::string answer(const std::string& line) const;

  void set_quic(std::shared_ptr<quic_over::StreamOpener> opener, asio::any_io_executor ex) {
    std::lock_guard lock(mu_);
    opener_ = std::move(opener);
    ex_ = std::move(ex);
  }
  std::string quic_answer(std::istringstream& in) const {
    std::shared_ptr<quic_over::StreamOpener> opener;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      opener = opener_;
      ex = ex_;
    }
    std::string ip, size_text;
    in >> ip >> size_text;
    const auto to = base::Ipv4::parse(ip);
    const auto size = parse_size(size_text);
    if (!to || !size) return "error usage: quic-echo IP SIZE";
    if (!opener) return "error not running";
    return asio::co_spawn(ex, quic_echo(opener, *to, *size), asio::use_future).get();
  }

  // The NAT lab's view: the instance's NAT description and its endpoint pool.
  void set_nat(std::shared_ptr<qel_core::core::NatContext> nat,
               std::shared_ptr<corvane::endpoint::EndpointPool> pool) {
    std::lock_guard lock(mu_);
    nat_ = std::move(nat);
    pool_ = std::move(pool);
  }
  std::string nat_answer() const {
    std::shared_ptr<qel_core::core::NatContext> nat;
    std::shared_ptr<corvane::endpoint::EndpointPool> pool;
    {
      std::lock_guard lock(mu_);
      nat = nat_;
      pool = pool_;
    }
    if (!nat || !pool) return "error not running";
    return support::nat_report_line(nat->snapshot(), pool->assistant_socket_count());
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<qel_core::tunnel_core::p2p::PeerSide> side_;
  std::shared_ptr<qel_core::core::TrafficStats> traffic_;
  std::shared_ptr<qel_core::core::RouteState> routes_;
  std::shared_ptr<qel_core::core::NatContext> nat_;
  std::shared_ptr<corvane::endpoint::EndpointPool> pool_;
  std::shared_ptr<quic_over::StreamOpener> opener_;
  asio::any_io_executor ex_;
};

std::string NodeView::answer(const std::string& line) const {
  std::shared_ptr<qel_core::tunnel_core::p2p::PeerSide> side;
  std::shared_ptr<qel_core::core::TrafficStats> traffic;
  std::shared_ptr<qel_core::core::RouteState> routes;
  {
    std::lock_guard lock(mu_);
    side = side_;
    traffic = traffic_;
    routes = routes_;
  }
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "nat") return nat_answer();
  if (cmd == "quic-echo") return quic_answer(in);
  if (cmd != "routes" && cmd != "identities" && cmd != "traffic" && cmd != "subnets")
    return "error unknown command (routes | identities | traffic | subnets | nat | quic-echo)";
  if (!side || !traffic || !routes) return "error not running";
  std::vector<std::string> records;
  if (cmd == "routes") {
    for (const auto& [peer, routes] : side->routes->snapshot()) {
      for (const auto& r : routes) {
        records.push_back(fmt::format(
            "peer={} proto={} addr={} local={} rtt={} loss={} metric={} hops={}", peer,
            corvane::endpoint::to_string(r.key.protocol), base::to_string(r.key.peer_addr),
            base::to_string(r.key.local_addr), r.rtt, r.loss, r.metric, r.hops));
      }
    }
  } else if (cmd == "identities") {
    for (const auto& id : side->identities->snapshot()) {
      std::string subnets;
      for (const auto& n : id.identity.advertised_subnets) {
        if (!subnets.empty()) subnets += ",";
        subnets += n.to_string();
      }
      records.push_back(fmt::format("peer={} name={} version={} subnets={}", id.node_ip,
                                    id.identity.name, id.identity.version, subnets));
    }
  } else if (cmd == "subnets") {
    for (const auto& r : routes->combined())
      records.push_back(fmt::format("net={} via={}", r.net.to_string(), r.target_ip));
  } else {
    for (const auto& [peer, t] : traffic->snapshot()) {
      records.push_back(fmt::format("peer={} tx={} rx={}", peer, t.tx_bytes, t.rx_bytes));
    }
  }
  std::string out = "ok";
  for (size_t i = 0; i < records.size(); ++i) out += (i == 0 ? " " : " | ") + records[i];
  return out;
}

// Serves the control socket until `stop` is set; one client at a time.
void control_loop(const NodeView& view, int listen_fd, const std::atomic<bool>& stop) {
  int client = -1;
  std::string pending;
  while (!stop) {
    pollfd p{client >= 0 ? client : listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (client < 0) {
      client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      pending.clear();
      continue;
    }
    char buf[1024];
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) {
      ::close(client);
      client = -1;
      continue;
    }
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string reply = view.answer(pending.substr(0, nl)) + "\n";
      pending.erase(0, nl + 1);
      if (::write(client, reply.data(), reply.size()) < 0) break;
    }
  }
  if (client >= 0) ::close(client);
}

int open_control_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

asio::awaitable<bool> wait_signal(asio::signal_set& signals) {
  co_await signals.async_wait(asio::use_awaitable);
  co_return true;
}

asio::awaitable<bool> wait_group(std::shared_ptr<qel_core::core::TaskGroup> group) {
  co_await group->wait_stopped();
  co_return false;
}

asio::awaitable<void> run_node(qel_core::context::CoreConfig config,
                               std::shared_ptr<qel_core::InstanceLog> log,
                               qel_core::tunnel_core::p2p::PeerTimings timings,
                               qel_core::port_mapping::MappingTimings mapping_timings,
                               std::optional<quic_over::QuicTimings> quic_timings, NodeView& view,
                               bool serve_echo, int& exit_code) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  auto services = qel_core::wired_core_services(mapping_timings);
  services.peer = qel_core::tunnel_core::p2p::make_peer_plugin(timings);
  if (serve_echo) {
    services.enhanced_tunnel = quic_over::make_enhanced_tunnel_plugin(
        std::make_shared<EchoService>(), quic_timings.value_or(quic_over::QuicTimings{}));
  } else if (quic_timings) {
    services.enhanced_tunnel = quic_over::make_enhanced_tunnel_plugin(
        nullptr, *quic_timings,
        [mapping_timings](qel_core::core::StartState& st,
                          std::shared_ptr<quic_over::StreamOpener> opener) -> base::Result<void> {
          auto bound = qel_core::port_mapping::start_port_mappings(
              st, st.config.port_mapping, std::move(opener), st.group, mapping_timings);
          if (!bound) return base::fail(std::move(bound.error()));
          return {};
        });
  }
  NetworkInfo info(config, log, std::move(services));

  auto start_core = info.start_core(std::move(config));
  auto started = co_await std::move(start_core);
  if (!started) {
    std::cerr << "start failed: " << started.error().full() << "\n";
    exit_code = kExitStartFailed;
    co_return;
  }
  auto start_device = info.start_device();
  auto signal_wait = wait_signal(signals);
  auto first = co_await (std::move(start_device) || std::move(signal_wait));
  if (first.index() == 1) {
    auto stop = info.stop();
    co_await std::move(stop);
    exit_code = kExitStopped;
    co_return;
  }
  auto& net = std::get<0>(first);
  if (!net) {
    std::cerr << "start failed: " << net.error().full() << "\n";
    auto stop = info.stop();
    co_await std::move(stop);
    exit_code = kExitStartFailed;
    co_return;
  }
  auto* core = info.core();
  if (!core) {
    std::cerr << "start failed: the instance ended during its start\n";
    exit_code = kExitEndedByItself;
    co_return;
  }
  auto name_op = device_name_of(*core);
  const auto dev = co_await std::move(name_op);
  view.set(core->ctx.peer, core->data ? core->data->send.traffic : nullptr, core->ctx.route_state);
  const auto peer_tasks = core->ctx.peer ? core->ctx.peer->tasks : nullptr;
  view.set_nat(core->ctx.nat, peer_tasks ? peer_tasks->sender.pool : nullptr);
  if (core->quic_over) view.set_quic(core->quic_over->client, ex);
  fmt::print("ready ip={}/{} dev={}\n", net->ip.to_string(), net->prefix_len, dev);
  std::fflush(stdout);

  auto group = core->group;
  auto signal_wait2 = wait_signal(signals);
  auto group_wait = wait_group(group);
  auto end = co_await (std::move(signal_wait2) || std::move(group_wait));
  const bool by_signal = end.index() == 0;
  group.reset();
  view.clear();
  auto stop = info.stop();
  co_await std::move(stop);
  if (!by_signal) std::cerr << "the instance stopped by itself\n";
  exit_code = by_signal ? kExitStopped : kExitEndedByItself;
}

int usage() {
  std::cerr << "usage: qel-test-node CONFIG.toml [--threads N] [--control PATH] "
               "[--probe-interval MS] [--route-expiry MS] [--idle MS] [--peer-pass MS] "
               "[--nat-rerun MS] [--nat-tcp-retry MS] [--punch-pass MS] [--announce MS] "
               "[--peer-refresh MS] [--dns-resolver ADDR:PORT]... [--serve-quic-echo] "
               "[--mapping-idle MS] [--quic-idle MS]\n";
  return kExitStartFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, control_path;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  qel_core::tunnel_core::p2p::PeerTimings timings;
  qel_core::port_mapping::MappingTimings mapping_timings;
  std::vector<base::SocketAddr> resolvers;
  bool serve_echo = false;
  std::optional<quic_over::QuicTimings> quic_timings;
  auto millis = [](const char* text) {
    return std::chrono::milliseconds(std::max(1, std::atoi(text)));
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--threads" && has_value) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--control" && has_value) {
      control_path = argv[++i];
    } else if (arg == "--probe-interval" && has_value) {
      timings.tasks.probe_interval = millis(argv[++i]);
    } else if (arg == "--route-expiry" && has_value) {
      timings.tasks.expiry_interval = timings.tasks.route_max_age = millis(argv[++i]);
    } else if (arg == "--idle" && has_value) {
      timings.tasks.idle = millis(argv[++i]);
    } else if (arg == "--peer-pass" && has_value) {
      timings.dynamic.pass_interval = millis(argv[++i]);
    } else if (arg == "--peer-refresh" && has_value) {
      timings.dynamic.source_refresh = millis(argv[++i]);
    } else if (arg == "--nat-rerun" && has_value) {
      timings.nat.rerun_interval = millis(argv[++i]);
    } else if (arg == "--nat-tcp-retry" && has_value) {
      timings.nat.tcp_retry = millis(argv[++i]);
    } else if (arg == "--punch-pass" && has_value) {
      timings.punch.pass_interval = millis(argv[++i]);
    } else if (arg == "--announce" && has_value) {
      timings.announce.served = timings.announce.serverless = millis(argv[++i]);
      timings.announce.step = std::chrono::milliseconds(1);
    } else if (arg == "--dns-resolver" && has_value) {
      // TXT lists are asked here instead of the public resolvers.
      auto resolver = base::parse_socket_addr(argv[++i]);
      if (!resolver) return usage();
      resolvers.push_back(*resolver);
    } else if (arg == "--mapping-idle" && has_value) {
      mapping_timings.udp_idle = millis(argv[++i]);
    } else if (arg == "--quic-idle" && has_value) {
      quic_timings.emplace();
      quic_timings->client_idle = millis(argv[++i]);
      quic_timings->keep_alive = quic_timings->client_idle / 2;
      quic_timings->server_idle = quic_timings->client_idle * 3;
    } else if (arg == "--serve-quic-echo") {
      serve_echo = true;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  qel_core::utils::set_builtin_dns_resolvers(resolvers);

  auto config = load_config(path);
  if (!config) {
    std::cerr << "start failed: " << config.error().full() << "\n";
    return kExitStartFailed;
  }

  int control_fd = -1;
  if (!control_path.empty()) {
    control_fd = open_control_socket(control_path);
    if (control_fd < 0) {
      std::cerr << "start failed: control socket " << control_path << ": " << std::strerror(errno)
                << "\n";
      return kExitStartFailed;
    }
  }
  NodeView view;
  std::atomic<bool> stop_control{false};
  std::thread control;
  if (control_fd >= 0) control = std::thread([&] { control_loop(view, control_fd, stop_control); });

  auto log = qel_core::InstanceLog::create(path);
  int exit_code = kExitEndedByItself;
  {
    asio::io_context io(static_cast<int>(threads));
    auto node = run_node(std::move(*config), log, timings, mapping_timings, quic_timings, view,
                         serve_echo, exit_code);
    asio::co_spawn(io, std::move(node), [&io](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::cerr << "qel-test-node: " << x.what() << "\n";
        }
      }
      io.stop();
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  }
  view.clear();
  stop_control = true;
  if (control.joinable()) control.join();
  if (control_fd >= 0) {
    ::close(control_fd);
    ::unlink(control_path.c_str());
  }
  for (const auto& entry : log->entries()) std::cerr << "instance: " << entry.message << "\n";
  return exit_code;
}
