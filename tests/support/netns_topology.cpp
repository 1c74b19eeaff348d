/*
 * Builds and tears down the namespace internet of Topology, runs programs inside namespaces as
 * NsProcess, and wraps nft for per-namespace filter rules. Topology::create first spawns a guard
 * shell that blocks on a pipe, then makes the inet namespace and its bridge; hosts and extra
 * namespaces are added afterwards and wired to br0 with veth pairs. destroy kills what still runs
 * inside, lets the NetNs destructors delete the namespaces, then closes the pipe so the guard
 * wakes, sweeps anything left under the stem and exits, and reaps it. The nft helpers all work on
 * the table "inet qeltest", which nft_add_rule re-declares before each rule.
 */
#include "support/netns_topology.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the file's current contents; a file that cannot be opened yields an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Kills every process still inside the namespace (they keep it alive after
// `ip netns del`, and their sockets with it).
void kill_inside(const std::string& ns) {
  std::string out;
  // When `ip netns pids` fails, e.g. because the namespace is already gone, nothing is killed.
  if (run_command({"ip", "netns", "pids", ns}, &out) != 0) return;
  std::istringstream in(out);
  for (long pid; in >> pid;) {
    // PIDs 0 and 1 are never signalled: kill(0, ...) would hit this test's own process group.
    if (pid > 1) ::kill(pid_t(pid), SIGKILL);
  }
}

// The guard: blocks reading its stdin (the read end of a pipe whose only
// writer is this process) and then removes what is left under the stem.
constexpr const char* kGuardScript =
    "read _ignored; "
    "for f in /run/netns/\"$1\"*; do "
    "  [ -e \"$f\" ] || continue; n=${f##*/}; "
    "  ip netns pids \"$n\" 2>/dev/null | xargs -r kill -KILL 2>/dev/null; "
    "  ip netns del \"$n\" 2>/dev/null; "
    "done";

// Returns the pipe's write end and the guard's pid. The pipe is O_CLOEXEC, so the read end reaches
// the guard only through the dup2 onto its stdin, and the write end is not inherited across exec.
// The guard's `read` returns when the last write end closes, which is when destroy closes it or
// this process ends by any means.
base::Result<std::pair<int, pid_t>> start_guard(const std::string& stem) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::last_os_fail();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a Ctrl+C or a group kill of the test does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // "topology-guard" becomes $0 of the script and the stem its $1, which the glob uses as a
  // prefix.
  std::vector<std::string> args{"sh", "-c", kGuardScript, "topology-guard", stem};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "sh", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return base::os_fail(rc);
  }
  // The caller owns fds[1]; closing it is what wakes the guard.
  return std::pair{fds[1], pid};
}

const char* chain_name(NftChain c) {
  switch (c) {
    case NftChain::Input:
      return "input";
    case NftChain::Output:
      return "output";
    case NftChain::Forward:
      return "forward";
  }
  // Reached only for a value outside the enum.
  return "input";
}

// Each chain is a base chain at priority 0 with policy accept, so the table alone passes all
// traffic; only the rules added to it drop or count.
base::Result<void> ensure_nft_table(const NetNs& ns) {
  return nft_script(ns,
                    "add table inet qeltest\n"
                    "add chain inet qeltest input { type filter hook input priority 0; policy "
                    "accept; }\n"
                    "add chain inet qeltest output { type filter hook output priority 0; policy "
                    "accept; }\n"
                    "add chain inet qeltest forward { type filter hook forward priority 0; "
                    "policy accept; }\n");
}

}  // namespace

// ---- Topology ----

base::Result<Topology> Topology::create(const std::string& prefix) {
  // The pid and a per-process counter keep stems apart between topologies and between concurrent
  // test processes. The trailing '-' matters: the stem "topo-1234-1-" cannot match
  // "topo-1234-10-inet" in the guard's glob.
  static std::atomic<int> counter{0};
  const std::string stem = fmt::format("{}-{}-{}-", prefix, ::getpid(), counter++);
  // The guard exists before any namespace, so even a crash during create gets its namespaces
  // swept.
  auto guard = start_guard(stem);
  if (!guard) return base::fail(std::move(guard.error()));
  // `t` owns the guard from here on, so any early return below runs its destructor and cleans up.
  Topology t(stem, guard->first, guard->second);
  auto inet = NetNs::create_named(stem + "inet");
  if (!inet) return base::fail(std::move(inet.error()));
  t.inet_.emplace(std::move(*inet));
  for (auto args : std::vector<std::vector<std::string>>{{"link", "add", "br0", "type", "bridge"},
                                                         {"link", "set", "br0", "up"}}) {
    if (auto r = t.inet_->ip(args); !r) return base::fail(std::move(r.error()));
  }
  return t;
}

Topology::Topology(std::string stem, int guard_fd, pid_t guard_pid)
    : stem_(std::move(stem)), guard_fd_(guard_fd), guard_pid_(guard_pid) {}

// The moved-from object is left with no namespaces and guard_fd_/guard_pid_ at -1, so its own
// destroy does nothing.
Topology::Topology(Topology&& o) noexcept
    : stem_(std::move(o.stem_)),
      inet_(std::move(o.inet_)),
      hosts_(std::move(o.hosts_)),
      extra_(std::move(o.extra_)),
      bridge_ports_(o.bridge_ports_),
      guard_fd_(o.guard_fd_),
      guard_pid_(o.guard_pid_) {
  o.inet_.reset();
  o.hosts_.clear();
  o.extra_.clear();
  o.guard_fd_ = -1;
  o.guard_pid_ = -1;
}

Topology::~Topology() { destroy(); }

// Processes are killed first because they keep a namespace alive after `ip netns del`. Clearing
// the containers then runs the NetNs destructors, which delete the namespaces.
void Topology::destroy() {
  for (auto& h : hosts_) kill_inside(h.ns.name());
  for (auto& n : extra_) kill_inside(n.name());
  if (inet_) kill_inside(inet_->name());
  hosts_.clear();
  extra_.clear();
  inet_.reset();
  // Closed only after the deletions, so the guard normally finds nothing left under the stem.
  if (guard_fd_ >= 0) {
    ::close(guard_fd_);  // the guard finds nothing left and ends
    guard_fd_ = -1;
  }
  if (guard_pid_ > 0) {
    int st = 0;
    // Blocks until the guard has finished its sweep, retrying when a signal interrupts the wait.
    while (::waitpid(guard_pid_, &st, 0) < 0 && errno == EINTR) {
    }
    guard_pid_ = -1;
  }
}

// deque::push_back keeps the addresses of earlier elements valid, so pointers handed out before
// stay usable.
base::Result<NetNs*> Topology::add_namespace(const std::string& role) {
  auto ns = NetNs::create_named(stem_ + role);
  if (!ns) return base::fail(std::move(ns.error()));
  extra_.push_back(std::move(*ns));
  return &extra_.back();
}

base::Result<void> Topology::link(const NetNs& a, const std::string& if_a, const NetNs& b,
                                  const std::string& if_b) {
  std::string out;
  // One `ip link add` creates both ends directly in their namespaces; on failure the error carries
  // ip's output.
  if (run_command({"ip", "link", "add", if_a, "netns", a.name(), "type", "veth", "peer", "name",
                   if_b, "netns", b.name()},
                  &out) != 0) {
    return base::failf(base::ErrorKind::Other, "veth {}/{} - {}/{} failed: {}", a.name(), if_a,
                       b.name(), if_b, out);
  }
  if (auto r = a.ip({"link", "set", if_a, "up"}); !r) return r;
  return b.ip({"link", "set", if_b, "up"});
}

base::Result<void> Topology::attach(const NetNs& ns, const std::string& ifname, base::Ipv4 addr) {
  // Bridge ports are named p0, p1, … by a per-topology counter, so they stay unique inside inet.
  const std::string port = fmt::format("p{}", bridge_ports_++);
  if (auto r = link(ns, ifname, *inet_, port); !r) return r;
  if (auto r = inet_->ip({"link", "set", port, "master", "br0"}); !r) return r;
  // The /8 prefix puts every attached address on the bridge's single subnet.
  return ns.ip({"addr", "add", addr.to_string() + "/8", "dev", ifname});
}

base::Result<Host*> Topology::add_host(const std::string& name, base::Ipv4 addr) {
  auto ns = NetNs::create_named(stem_ + name);
  if (!ns) return base::fail(std::move(ns.error()));
  // The host is stored before attach, so if attaching fails its namespace is still owned and
  // deleted with the topology.
  hosts_.push_back(Host{name, std::move(*ns), addr});
  Host& h = hosts_.back();
  if (auto r = attach(h.ns, h.ifname, addr); !r) return base::fail(std::move(r.error()));
  return &h;
}

// Linear search; with duplicate names the first host added wins.
Host* Topology::host(const std::string& name) {
  for (auto& h : hosts_) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// ---- NsProcess ----

NsProcess::NsProcess(const NetNs& ns, std::vector<std::string> args, fs::path log)
    : log_(std::move(log)) {
  // Argument vectors and the log path are built before fork, so the child only calls open, dup2
  // and exec.
  std::vector<std::string> argv_s{"ip", "netns", "exec", ns.name()};
  for (auto& a : args) argv_s.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string log_s = log_.string();
  // Taken before fork for the orphan check in the child.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the thread that started it, also when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // O_TRUNC starts the log empty, so output() sees only this run.
    const int o = ::open(log_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

// Nothing to do when the process never started or has already been reaped. Otherwise SIGTERM, up
// to 10 s of polling, then SIGKILL and a blocking reap.
NsProcess::~NsProcess() {
  if (pid_ <= 0 || poll_exit()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(10s)) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string NsProcess::output() const { return read_all(log_); }

// The code is cached after the first reap, so waitpid is never called again on a pid the system
// may reuse. Example: death by SIGKILL gives 128 + 9 = 137.
std::optional<int> NsProcess::poll_exit() {
  if (code_ || pid_ <= 0) return code_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_)
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return code_;
}

// Polls poll_exit until it has a code or `limit` passes; on timeout the result is empty.
std::optional<int> NsProcess::wait_exit(std::chrono::milliseconds limit) {
  eventually([&] { return poll_exit().has_value(); }, limit);
  return code_;
}

std::optional<int> NsProcess::terminate() {
  if (pid_ > 0 && !poll_exit()) ::kill(pid_, SIGTERM);
  return wait_exit();
}

// Each poll rereads the whole log, so the earliest line with the prefix is returned. The log is
// checked before the exit, so a line written just before the program ended is still found.
std::optional<std::string> NsProcess::wait_line(const std::string& prefix,
                                                std::chrono::milliseconds limit) {
  std::optional<std::string> line;
  eventually(
      [&] {
        std::istringstream in(output());
        for (std::string l; std::getline(in, l);) {
          if (l.rfind(prefix, 0) == 0) {
            line = l;
            return true;
          }
        }
        return poll_exit().has_value();
      },
      limit);
  return line;
}

// ---- small helpers ----

std::string word_value(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
  }
  return {};
}

// A path longer than sun_path is cut by snprintf. If socket() fails, fd is -1, connect fails and
// the answer is "error connect".
std::string unix_command(const fs::path& socket_path, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "error connect";
  }
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    ::close(fd);
    return "error write";
  }
  std::string answer;
  char buf[4096];
  // Reads until the first newline, EOF or a read error; on EOF or an error whatever arrived so far
  // is returned.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
    if (answer.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  // Only the text before the first newline is kept.
  if (auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl);
  return answer;
}

// ---- nftables ----

std::optional<std::string> nft_unavailable() {
  if (run_command({"nft", "--version"}) != 0) return "no nft (install nftables)";
  return std::nullopt;
}

// The temp file name carries the pid and a counter, so concurrent calls do not share a file.
base::Result<void> nft_script(const NetNs& ns, const std::string& script) {
  static std::atomic<int> counter{0};
  const fs::path file =
      fs::temp_directory_path() / fmt::format("qel-nft-{}-{}.nft", ::getpid(), counter++);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << script;
  }
  std::string out;
  const int rc = ns.exec({"nft", "-f", file.string()}, &out);
  std::error_code ec;
  // Removed whatever nft returned; a failed removal is ignored through `ec`.
  fs::remove(file, ec);
  if (rc != 0) {
    return base::failf(base::ErrorKind::Other, "nft in {} failed: {}", ns.name(), out);
  }
  return {};
}

base::Result<uint64_t> nft_add_rule(const NetNs& ns, NftChain chain, const std::string& rule) {
  // Makes sure the table and chains exist before the rule is added.
  if (auto r = ensure_nft_table(ns); !r) return base::fail(std::move(r.error()));
  std::vector<std::string> argv{"nft",  "--echo", "--handle", "add",
                                "rule", "inet",   "qeltest",  chain_name(chain)};
  // The rule is split on whitespace into separate arguments, with no shell and no quoting.
  std::istringstream words(rule);
  for (std::string w; words >> w;) argv.push_back(w);
  std::string out;
  if (ns.exec(argv, &out) != 0) {
    return base::failf(base::ErrorKind::Other, "nft add rule {} in {} failed: {}", rule, ns.name(),
                       out);
  }
  // --echo with --handle makes nft print the new rule followed by "# handle N"; the regex is
  // compiled once.
  static const std::regex handle_re("# handle ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, handle_re)) {
    return base::failf(base::ErrorKind::Other, "nft gave no rule handle: {}", out);
  }
  return uint64_t(std::stoull(m[1].str()));
}

base::Result<void> nft_delete_rule(const NetNs& ns, NftChain chain, uint64_t handle) {
  std::string out;
  if (ns.exec({"nft", "delete", "rule", "inet", "qeltest", chain_name(chain), "handle",
               std::to_string(handle)},
              &out) != 0) {
    return base::failf(base::ErrorKind::Other, "nft delete rule {} in {} failed: {}", handle,
                       ns.name(), out);
  }
  return {};
}

namespace {

// The value after `word` ("packets", "bytes") in the counter of rule `handle`.
base::Result<uint64_t> nft_rule_count(const NetNs& ns, NftChain chain, uint64_t handle,
                                      const char* word) {
  std::string out;
  if (ns.exec({"nft", "--handle", "list", "chain", "inet", "qeltest", chain_name(chain)}, &out) !=
      0) {
    return base::failf(base::ErrorKind::Other, "nft list chain in {} failed: {}", ns.name(), out);
  }
  // Rule lines end with "# handle N". Matching the whole mark at the end keeps handle 1 from
  // matching a line ending in "# handle 11".
  const std::string mark = fmt::format("# handle {}", handle);
  const std::regex count_re(fmt::format("{} ([0-9]+)", word));
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < mark.size() || line.compare(line.size() - mark.size(), mark.size(), mark))
      continue;
    std::smatch m;
    // The rule exists but has no such count (no `counter` statement), which ends in the failure
    // below.
    if (!std::regex_search(line, m, count_re)) break;
    return uint64_t(std::stoull(m[1].str()));
  }
  return base::failf(base::ErrorKind::Other, "no counted rule {} in {}: {}", handle, ns.name(),
                     out);
}

}  // namespace

base::Result<uint64_t> nft_rule_packets(const NetNs& ns, NftChain chain, uint64_t handle) {
  return nft_rule_count(ns, chain, handle, "packets");
}

base::Result<uint64_t> nft_rule_bytes(const NetNs& ns, NftChain chain, uint64_t handle) {
  return nft_rule_count(ns, chain, handle, "bytes");
}

}  // namespace support
