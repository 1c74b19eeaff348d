#pragma once
// A small internet in network namespaces for end-to-end tests: one `inet`
// namespace holds a bridge, and every host lives in a namespace of its own,
// attached to the bridge by a veth pair and addressed on 11.0.0.0/8 (a range
// no test machine routes to, so nothing leaves the namespaces). Extensions
// (routers, NAT) add namespaces and links through the same object so that
// everything is removed together.
//
// Cleanup: the destructor kills what still runs in the namespaces and
// deletes them. A guard process (its own session, woken when this process
// ends by any means, SIGKILL included) deletes whatever the destructor could
// not; it only ever touches namespaces whose names carry this topology's
// stem (`<prefix>-<pid>-<n>-`).
//
//   auto topo = support::Topology::create("p2p");
//   auto& a = topo->add_host("a", base::Ipv4(11, 0, 0, 2));
//   support::NsProcess node(a.ns, {binary, "conf.toml"}, dir / "a.log");
//   support::nft_add_rule(a.ns, support::NftChain::Input, "ip saddr 11.0.0.3 drop");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "support/eventually.h"
#include "support/netns_util.h"

namespace support {

// One host of the topology: its namespace, its address on 11.0.0.0/8 and
// the name of its interface towards the bridge ("eth0").
struct Host {
  std::string name;
  NetNs ns;
  base::Ipv4 addr;
  std::string ifname = "eth0";
};

class Topology {
 public:
  // Creates the `inet` namespace with its bridge "br0" and starts the guard.
  static base::Result<Topology> create(const std::string& prefix = "topo");
  Topology(Topology&&) noexcept;
  Topology& operator=(Topology&&) = delete;
  Topology(const Topology&) = delete;
  ~Topology();

  const NetNs& inet() const { return *inet_; }
  // "<prefix>-<pid>-<n>-": every namespace of this topology starts with it.
  const std::string& stem() const { return stem_; }

  // A new namespace `<stem><role>` with its loopback up, owned by the
  // topology (for routers and other non-host roles).
  base::Result<NetNs*> add_namespace(const std::string& role);
  // A veth pair `if_a` in `a` and `if_b` in `b`, both up (names need only be
  // unique inside their namespace).
  static base::Result<void> link(const NetNs& a, const std::string& if_a, const NetNs& b,
                                 const std::string& if_b);
  // Attaches `ns` to the bridge: a veth whose end in `ns` is `ifname` with
  // `addr`/8, up; the other end is enslaved to br0.
  base::Result<void> attach(const NetNs& ns, const std::string& ifname, base::Ipv4 addr);
  // A host: a new namespace attached to the bridge as "eth0" with `addr`.
  base::Result<Host*> add_host(const std::string& name, base::Ipv4 addr);
  // The host of that name (null when there is none).
  Host* host(const std::string& name);

 private:
  Topology(std::string stem, int guard_fd, pid_t guard_pid);
  void destroy();

  std::string stem_;
  std::optional<NetNs> inet_;
  // Stable addresses: hosts and namespaces are handed out by pointer.
  std::deque<Host> hosts_;
  std::deque<NetNs> extra_;
  int bridge_ports_ = 0;
  int guard_fd_ = -1;  // the guard wakes when this closes
  pid_t guard_pid_ = -1;
};

// A program running in a namespace (entered with setns before exec, so the
// pid is the program's). stdout and stderr go to `log`. The program gets
// SIGKILL when the thread that started it ends, so start it from the test's
// thread. The destructor sends SIGTERM, then SIGKILL after 10 s.
class NsProcess {
 public:
  NsProcess(const NetNs& ns, std::vector<std::string> argv, std::filesystem::path log);
  ~NsProcess();
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // The exit code (128 + signal for a signal) once it ended.
  std::optional<int> poll_exit();
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM and wait.
  std::optional<int> terminate();
  // The first output line starting with `prefix`, waiting while the program
  // runs (nothing when it ended or `limit` passed first).
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The value of `key=` in a line of `key=value` words ("" when absent).
std::string word_value(const std::string& line, const std::string& key);

// One command line over a Unix stream socket and its one-line answer
// ("error connect" when nothing listens).
std::string unix_command(const std::filesystem::path& socket, const std::string& command);

// nftables of one namespace: a table "inet qeltest" with filter chains input,
// output and forward (policy accept), made on first use.
enum class NftChain { Input, Output, Forward };
// Adds `rule` (nft syntax, e.g. "ip saddr 11.0.0.3 udp dport 5000 drop") and
// returns its handle.
base::Result<uint64_t> nft_add_rule(const NetNs& ns, NftChain chain, const std::string& rule);
base::Result<void> nft_delete_rule(const NetNs& ns, NftChain chain, uint64_t handle);
// The packet and byte counts of a rule made with the `counter` statement. A
// segmentation-offloaded UDP send crosses the filter as one packet.
base::Result<uint64_t> nft_rule_packets(const NetNs& ns, NftChain chain, uint64_t handle);
base::Result<uint64_t> nft_rule_bytes(const NetNs& ns, NftChain chain, uint64_t handle);
// Runs an nft script (`nft -f -` semantics, one command per line) in `ns`.
base::Result<void> nft_script(const NetNs& ns, const std::string& script);
// Why nft cannot be used here, or nothing.
std::optional<std::string> nft_unavailable();

}  // namespace support
