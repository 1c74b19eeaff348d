/*
 * Builds and drives a NAT lab in network namespaces. NatLab::create builds a Topology with public
 * hosts stun, relay and pub, and two routers, natA and natB, each with a LAN bridge. hA1 and hA2
 * sit behind natA, and hB behind natB. Each router carries two nftables tables: natlab, which
 * holds the translation and the inbound drops and is replaced whole when the mode changes, and
 * natlab_count, whose counters survive that replacement. The other methods run nft or conntrack
 * inside a router's namespace and parse the text they print, or send one-byte UDP datagrams from
 * sockets made inside host namespaces. Impl keeps the Topology and maps each LabHost to its
 * namespace.
 */
#include "support/nat_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/ipv4.h"
#include "support/netns_topology.h"

namespace support {

// Names for messages; "?" appears only for a value outside the enum.
const char* to_string(NatMode mode) {
  switch (mode) {
    case NatMode::Cone:
      return "cone";
    case NatMode::Symmetric:
      return "symmetric";
    case NatMode::SymmetricRange:
      return "symmetric-range";
  }
  return "?";
}

// Each host's own address: the routers give their WAN side, and stun gives only its primary
// address, though it also carries two more.
const char* address_of(LabHost host) {
  using namespace nat_lab;
  switch (host) {
    case LabHost::Stun:
      return kStunPrimary;
    case LabHost::Relay:
      return kRelay;
    case LabHost::Pub:
      return kPub;
    case LabHost::NatA:
      return kNatAWan;
    case LabHost::NatB:
      return kNatBWan;
    case LabHost::HostA1:
      return kHostA1;
    case LabHost::HostA2:
      return kHostA2;
    case LabHost::HostB:
      return kHostB;
  }
  return "0.0.0.0";
}

const char* to_string(LabHost host) {
  switch (host) {
    case LabHost::Stun:
      return "stun";
    case LabHost::Relay:
      return "relay";
    case LabHost::Pub:
      return "pub";
    case LabHost::NatA:
      return "natA";
    case LabHost::NatB:
      return "natB";
    case LabHost::HostA1:
      return "hA1";
    case LabHost::HostA2:
      return "hA2";
    case LabHost::HostB:
      return "hB";
  }
  return "?";
}

namespace {

using namespace nat_lab;

// Joins the arguments with single spaces for error text, so {"conntrack", "-F"} gives "conntrack
// -F".
std::string command_text(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A non-zero exit becomes a failure that carries the command text, the namespace name and the
// captured output.
base::Result<void> run_in(const NetNs& ns, std::vector<std::string> argv) {
  std::string out;
  const auto text = command_text(argv);
  if (ns.exec(std::move(argv), &out) != 0)
    return base::failf(base::ErrorKind::Other, "{} in {} failed: {}", text, ns.name(), out);
  return {};
}

// The translation rule of one mode for a router whose public address is `wan`.
std::string nat_rule(NatMode mode, const std::string& wan) {
  switch (mode) {
    case NatMode::Cone:
      // masquerade rewrites the source to wan0's address. With random, the kernel picks the mapped
      // port at random for each new connection instead of keeping the source port.
      return R"(oifname "wan0" masquerade)";
    case NatMode::Symmetric:
      return R"(oifname "wan0" masquerade random)";
    case NatMode::SymmetricRange:
      // Translation is limited to TCP and UDP, and mapped ports are confined to kRangeFirstPort
      // through kRangeLastPort on the WAN address. The doubled braces are literal braces for fmt.
      return fmt::format(R"(oifname "wan0" meta l4proto {{ tcp, udp }} snat ip to {}:{}-{} random)",
                         wan, kRangeFirstPort, kRangeLastPort);
  }
  return {};
}

// The router's whole table: translation out of wan0; no new connection in
// through wan0, neither to the router nor through it; and at most
// kMaxFlowsPerHost tracked connections per LAN host, as a home router's
// small table holds (further new ones are dropped).
std::string router_ruleset(NatMode mode, const std::string& wan) {
  // Doubled braces are literal braces for fmt. forward_new records each new LAN flow's source in
  // lan_flows with a per-address connection count. Once an address is over kMaxFlowsPerHost, the
  // add matches and the new connection is dropped.
  return fmt::format(R"(table ip natlab {{
  set lan_flows {{
    type ipv4_addr; size 256; flags dynamic;
  }}
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    {}
  }}
  chain forward_new {{
    type filter hook forward priority filter; policy accept;
    iifname "wan0" ct state new drop
    iifname "lan" ct state new add @lan_flows {{ ip saddr ct count over {} }} drop
  }}
  chain input_new {{
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state new drop
  }}
}}
)",
                     nat_rule(mode, wan), kMaxFlowsPerHost);
}

// What each router counts on its way out: per public destination and
// protocol, before translation. A table of its own, so that changing the
// translation keeps the counts.
std::string counter_ruleset() {
  // Builds 3 destinations × 2 protocols = 6 counters. forwarded_to finds its result in nft's
  // listing of these exact rule texts.
  std::string rules;
  for (const char* dst : {kNatAWan, kNatBWan, kPub})
    for (const char* proto : {"udp", "tcp"})
      rules += fmt::format("    ip daddr {} meta l4proto {} counter\n", dst, proto);
  // Priority filter - 10 runs ahead of natlab's forward chain on the same hook. So packets that
  // the flow limit then drops are still counted.
  return fmt::format(R"(table ip natlab_count {{
  chain forward_out {{
    type filter hook forward priority filter - 10; policy accept;
{}  }}
}}
)",
                     rules);
}

// A UDP socket made inside a namespace (it stays there), bound to `ip:port`,
// with a receive time-out; -1 on failure.
int udp_socket_in(const NetNs& ns, const std::string& ip, int port) {
  int fd = -1;
  // The socket is created inside the namespace and keeps belonging to it after run_inside returns.
  // Port 0 lets the kernel pick.
  ns.run_inside([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

sockaddr_in v4(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Formats as "a.b.c.d:port", with the port in host order.
std::string to_text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// One datagram from `fd` within `ms` milliseconds; its source, or nothing.
std::optional<sockaddr_in> receive_from(int fd, int ms) {
  // Only the source is returned: up to 512 bytes of payload are read and discarded.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return std::nullopt;
  char buf[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
    return std::nullopt;
  return from;
}

// Sends one byte, 'x'; true only if that byte went out.
bool send_to(int fd, const sockaddr_in& to) {
  const char byte = 'x';
  return ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
}

// Closes its descriptor once; copying is deleted, so no two owners close the same fd.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Long enough for a datagram across three namespaces on a loaded machine; a
// proof that waits this long and sees nothing means the path is broken.
constexpr int kDatagramWaitMs = 2000;

}  // namespace

struct NatLab::Impl {
  // Empty until Topology::create succeeds. The pointers in hosts come from this topology.
  std::optional<Topology> topo;
  std::map<LabHost, const NetNs*> hosts;
  NatMode mode_a = NatMode::Cone;
  NatMode mode_b = NatMode::Cone;

  base::Result<void> add_public(LabHost host, const char* addr) {
    auto h = topo->add_host(to_string(host), *base::Ipv4::parse(addr));
    if (!h) return base::fail(std::move(h.error()));
    // The LabHost's to_string name doubles as the namespace name.
    hosts[host] = &(*h)->ns;
    return {};
  }

  // A router: wan0 on the public bridge, a bridge "lan" with `lan_ip`/24 for
  // its hosts, forwarding on.
  base::Result<void> add_router(LabHost router, const char* wan, const std::string& lan_ip) {
    auto ns = topo->add_namespace(to_string(router));
    if (!ns) return base::fail(std::move(ns.error()));
    hosts[router] = *ns;
    const NetNs& r = **ns;
    if (auto a = topo->attach(r, "wan0", *base::Ipv4::parse(wan)); !a) return a;
    if (auto a = r.ip({"link", "add", "lan", "type", "bridge"}); !a) return a;
    if (auto a = r.ip({"addr", "add", lan_ip + "/24", "dev", "lan"}); !a) return a;
    if (auto a = r.ip({"link", "set", "lan", "up"}); !a) return a;
    // Without forwarding, the router would not pass packets between lan and wan0.
    return run_in(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  }

  // A host on the router's LAN: eth0 with `ip`/24 and a default route via the
  // router; the router's end of the link (`port`) joins its LAN bridge.
  base::Result<void> add_lan_host(LabHost router, const std::string& router_ip, LabHost host,
                                  const char* ip, const std::string& port) {
    // Port names such as "l1" can repeat on natA and natB, because each lives in its own router
    // namespace. The router must already be in hosts, since hosts.at looks it up.
    auto ns = topo->add_namespace(to_string(host));
    if (!ns) return base::fail(std::move(ns.error()));
    hosts[host] = *ns;
    const NetNs& h = **ns;
    const NetNs& r = *hosts.at(router);
    if (auto a = Topology::link(h, "eth0", r, port); !a) return a;
    if (auto a = r.ip({"link", "set", port, "master", "lan"}); !a) return a;
    if (auto a = h.ip({"addr", "add", std::string(ip) + "/24", "dev", "eth0"}); !a) return a;
    // The default route sends all off-LAN traffic through the router, where translation applies.
    return h.ip({"route", "add", "default", "via", router_ip});
  }

  base::Result<void> load_router(LabHost router, NatMode mode) {
    const auto& ns = *hosts.at(router);
    // Any router other than NatA gets natB's WAN address.
    const std::string wan = router == LabHost::NatA ? kNatAWan : kNatBWan;
    // The table is replaced whole: removed when present, then made anew.
    std::string out;
    // The result is ignored: on the first load there is no table to delete. The delete is needed
    // because a script naming an existing table adds to it instead of replacing it.
    ns.exec({"nft", "delete", "table", "ip", "natlab"}, &out);
    return nft_script(ns, router_ruleset(mode, wan));
  }

  // The order matters. Routers come before their LAN hosts, which look them up, and counters load
  // before the translation tables. The first failure is returned and the rest is skipped.
  base::Result<void> build(NatMode a, NatMode b) {
    auto t = Topology::create("natlab");
    if (!t) return base::fail(std::move(t.error()));
    topo.emplace(std::move(*t));
    if (auto r = add_public(LabHost::Stun, kStunPrimary); !r) return r;
    // Stun gets two extra addresses on eth0, each with a /8 prefix.
    for (const char* extra : {kStunAlternate, kStunTcpSecond})
      if (auto r = hosts.at(LabHost::Stun)
                       ->ip({"addr", "add", std::string(extra) + "/8", "dev", "eth0"});
          !r)
        return r;
    if (auto r = add_public(LabHost::Relay, kRelay); !r) return r;
    if (auto r = add_public(LabHost::Pub, kPub); !r) return r;
    if (auto r = add_router(LabHost::NatA, kNatAWan, "192.168.1.1"); !r) return r;
    if (auto r = add_router(LabHost::NatB, kNatBWan, "192.168.2.1"); !r) return r;
    if (auto r = add_lan_host(LabHost::NatA, "192.168.1.1", LabHost::HostA1, kHostA1, "l1"); !r)
      return r;
    if (auto r = add_lan_host(LabHost::NatA, "192.168.1.1", LabHost::HostA2, kHostA2, "l2"); !r)
      return r;
    if (auto r = add_lan_host(LabHost::NatB, "192.168.2.1", LabHost::HostB, kHostB, "l1"); !r)
      return r;
    for (auto router : {LabHost::NatA, LabHost::NatB})
      if (auto r = nft_script(*hosts.at(router), counter_ruleset()); !r) return r;
    mode_a = a;
    mode_b = b;
    if (auto r = load_router(LabHost::NatA, a); !r) return r;
    return load_router(LabHost::NatB, b);
  }
};

// Returns the first missing requirement; nullopt means namespaces, nft and conntrack are all
// usable.
std::optional<std::string> NatLab::unavailable() {
  if (auto why = netns_unavailable()) return why;
  if (auto why = nft_unavailable()) return why;
  if (run_command({"conntrack", "--version"}) != 0) return "no conntrack program";
  return std::nullopt;
}

// Only create calls this, after build has succeeded, so every NatLab holds a fully built lab.
NatLab::NatLab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NatLab::~NatLab() = default;

base::Result<std::unique_ptr<NatLab>> NatLab::create(NatMode a, NatMode b) {
  auto impl = std::make_unique<Impl>();
  if (auto r = impl->build(a, b); !r) return base::fail(std::move(r.error()));
  return std::unique_ptr<NatLab>(new NatLab(std::move(impl)));
}

// build adds all eight LabHost values, so at() finds every host once create has succeeded.
const NetNs& NatLab::ns(LabHost host) const { return *impl_->hosts.at(host); }

// The mode is recorded only after the new table loads. Conntrack is then flushed, because existing
// entries keep the mapping they were made with.
base::Result<void> NatLab::set_nat(LabHost router, NatMode mode) {
  if (router != LabHost::NatA && router != LabHost::NatB)
    return base::failf(base::ErrorKind::InvalidInput, "{} is not a router", to_string(router));
  if (auto r = impl_->load_router(router, mode); !r) return r;
  (router == LabHost::NatA ? impl_->mode_a : impl_->mode_b) = mode;
  return run_in(ns(router), {"conntrack", "-F"});
}

NatMode NatLab::nat_mode(LabHost router) const {
  return router == LabHost::NatA ? impl_->mode_a : impl_->mode_b;
}

// Stops at the first router whose flush fails.
base::Result<void> NatLab::flush_conntrack() {
  for (auto router : {LabHost::NatA, LabHost::NatB})
    if (auto r = run_in(ns(router), {"conntrack", "-F"}); !r) return r;
  return {};
}

base::Result<void> NatLab::nft(LabHost host, const std::string& ruleset) {
  return nft_script(ns(host), ruleset);
}

// Example: a listed line "ip daddr D meta l4proto udp counter packets 5 bytes 140" gives 5. It
// returns 0 when no matching rule is listed, such as for an address that is not counted.
uint64_t NatLab::forwarded_to(LabHost router, const std::string& dst_ip, bool tcp) {
  std::string out;
  ns(router).exec({"nft", "list", "chain", "ip", "natlab_count", "forward_out"}, &out);
  const std::string head =
      fmt::format("ip daddr {} meta l4proto {} counter packets ", dst_ip, tcp ? "tcp" : "udp");
  const auto at = out.find(head);
  if (at == std::string::npos) return 0;
  return std::strtoull(out.c_str() + at + head.size(), nullptr, 10);
}

std::vector<int> NatLab::mapped_ports(LabHost router, const std::string& local_ip,
                                      const std::string& dst_ip, bool tcp) {
  std::string out;
  ns(router).exec(
      {"conntrack", "-L", "-p", tcp ? "tcp" : "udp", "--orig-src", local_ip, "--orig-dst", dst_ip},
      &out);
  // Each entry: the original tuple, then the reply tuple, whose dport is the
  // public port.
  std::set<int> ports;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Example line: "src=L dst=D sport=40000 dport=3478 src=D dst=W sport=3478 dport=1024". The
    // first dport= belongs to the original tuple, "src=D" after it starts the reply tuple, and the
    // dport after that, 1024, is taken. The set removes duplicates and sorts.
    const auto reply = line.find("src=" + dst_ip, line.find("dport="));
    if (reply == std::string::npos) continue;
    const auto dport = line.find("dport=", reply);
    if (dport == std::string::npos) continue;
    ports.insert(std::atoi(line.c_str() + dport + 6));
  }
  return {ports.begin(), ports.end()};
}

bool NatLab::send_burst(LabHost from, const std::string& dst_ip, int first_port, int count) {
  // All datagrams leave from one socket, so they share a source port, and each destination port
  // makes a new flow. This returns false if the socket fails or on the first failed send; a count
  // of 0 gives true.
  Fd sender(udp_socket_in(ns(from), address_of(from), 0));
  if (sender.fd < 0) return false;
  for (int i = 0; i < count; ++i)
    if (!send_to(sender.fd, v4(dst_ip, first_port + i))) return false;
  return true;
}

std::size_t NatLab::tracked_flows(LabHost router, const std::string& local_ip) {
  std::string out;
  ns(router).exec({"conntrack", "-L", "--orig-src", local_ip}, &out);
  std::size_t n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("src=" + local_ip + " ") != std::string::npos) ++n;
  return n;
}

// One sender is reused, so every probe leaves from the same local port. Each port gets a fresh
// receiver in pub, and waits up to kDatagramWaitMs for it. The results follow the order of ports,
// with an empty string where a socket failed or nothing arrived.
std::vector<std::string> NatLab::observed_sources(LabHost from, const std::vector<int>& ports) {
  std::vector<std::string> seen;
  Fd sender(udp_socket_in(ns(from), address_of(from), 0));
  for (int port : ports) {
    Fd receiver(udp_socket_in(ns(LabHost::Pub), kPub, port));
    if (sender.fd < 0 || receiver.fd < 0 || !send_to(sender.fd, v4(kPub, port))) {
      seen.emplace_back();
      continue;
    }
    auto src = receive_from(receiver.fd, kDatagramWaitMs);
    seen.push_back(src ? to_text(*src) : std::string());
  }
  return seen;
}

// Checks the lab in three steps. First, hA1's datagram reaches pub from natA's WAN address. Next,
// pub's reply to that source gets back to hA1. Last, a datagram from pub to a port natA never
// mapped leaves no conntrack entry.
base::Result<void> NatLab::prove_nat() {
  constexpr int kEchoPort = 7000;
  Fd echo(udp_socket_in(ns(LabHost::Pub), kPub, kEchoPort));
  Fd client(udp_socket_in(ns(LabHost::HostA1), kHostA1, 0));
  if (echo.fd < 0 || client.fd < 0)
    return base::fail(base::ErrorKind::Io, "cannot open UDP sockets in the lab namespaces");
  if (!send_to(client.fd, v4(kPub, kEchoPort))) return base::last_os_fail();
  auto src = receive_from(echo.fd, kDatagramWaitMs);
  if (!src) return base::fail(base::ErrorKind::Other, "a datagram from hA1 never reached pub");
  const auto seen = to_text(*src);
  if (seen.rfind(std::string(kNatAWan) + ":", 0) != 0)
    return base::failf(base::ErrorKind::Other,
                       "pub saw hA1's datagram from {}, not from natA's {}: no translation", seen,
                       kNatAWan);
  if (!send_to(echo.fd, *src)) return base::last_os_fail();
  if (!receive_from(client.fd, kDatagramWaitMs))
    return base::fail(base::ErrorKind::Other, "pub's answer never came back through natA");
  // Unasked: a datagram from pub to a port natA never mapped must be dropped
  // before conntrack confirms it, or it would leave an entry behind.
  Fd stray(udp_socket_in(ns(LabHost::Pub), kPub, 0));
  if (stray.fd < 0 || !send_to(stray.fd, v4(kNatAWan, kEchoPort + 1)))
    return base::fail(base::ErrorKind::Io, "cannot send an unasked datagram from pub");
  std::string table;
  ::usleep(100 * 1000);
  // The 100 ms sleep before this gives the unasked datagram time to reach natA before the table is
  // listed.
  ns(LabHost::NatA).exec({"conntrack", "-L", "-p", "udp", "--orig-src", kPub}, &table);
  // The trailing space keeps dport=7001 from matching a longer port such as 70010.
  if (table.find(fmt::format("dport={} ", kEchoPort + 1)) != std::string::npos)
    return base::fail(base::ErrorKind::Other,
                      "natA keeps a connection for an unasked datagram: new connections from "
                      "wan0 are not dropped");
  return {};
}

}  // namespace support
