/*
 * Low-level helpers the topology and the lab build on: a command runner that spawns and waits,
 * environment checks, and NetNs, a namespace owned by its name. Namespaces are created, deleted,
 * entered and configured through the `ip` program via run_command; only run_inside enters one
 * directly with setns, on a short-lived thread. A NetNs deletes its namespace when destroyed
 * unless it was moved from, because the move clears the source's name.
 */
#include "support/netns_util.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace support {

// Checks run in order and the first unmet requirement is returned.
std::optional<std::string> netns_unavailable() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (run_command({"ip", "-V"}) != 0) return "no iproute2 (ip)";
  return std::nullopt;
}

bool running_in_ci() {
  // Only the exact value "true" counts; "1" or "TRUE" do not.
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// Returns the exit status, or -1 when the pipe, the spawn or the wait fails, or when the child
// died from a signal. stdout and stderr share one pipe, so their text is interleaved.
int run_command(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output) {
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0].
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (output) {
    // The parent's write end is closed first, so the read loop sees EOF once the child's copies
    // close.
    close(pipefd[1]);
    // All output is read before waitpid, so a child with a lot of output cannot block on a full
    // pipe.
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(pipefd[0], buf, sizeof buf)) > 0) output->append(buf, size_t(n));
    }
    close(pipefd[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

base::Result<NetNs> NetNs::create(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // Names look like "prefix-<pid>-<n>", unique within the process and between processes.
  return create_named(fmt::format("{}-{}-{}", prefix, getpid(), counter++));
}

base::Result<NetNs> NetNs::create_named(const std::string& name) {
  std::string out;
  if (run_command({"ip", "netns", "add", name}, &out) != 0) {
    return base::failf(base::ErrorKind::Other, "ip netns add {} failed: {}", name, out);
  }
  NetNs ns(name);
  // If this fails, `ns` goes out of scope and its destructor deletes the new namespace.
  if (auto r = ns.ip({"link", "set", "lo", "up"}); !r) return base::fail(std::move(r.error()));
  return ns;
}

NetNs::NetNs(NetNs&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

NetNs::~NetNs() {
  if (!name_.empty()) run_command({"ip", "netns", "del", name_});
}

// setns changes only the calling thread, so `fn` runs on a fresh thread and the process keeps its
// own namespace. Returns false and skips `fn` when the namespace file cannot be opened or setns
// fails.
bool NetNs::run_inside(const std::function<void()>& fn) const {
  bool ok = false;
  std::thread t([&] {
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Only this thread moves; the thread ends right after, so the process
    // keeps its own namespace.
    if (setns(fd, CLONE_NEWNET) == 0) {
      ok = true;
      fn();
    }
    close(fd);
  });
  t.join();
  return ok;
}

int NetNs::exec(std::vector<std::string> argv, std::string* output) const {
  // Runs argv through `ip netns exec <name>`, so the command sees only this namespace's network.
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return run_command(argv, output);
}

base::Result<void> NetNs::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  std::string out;
  if (run_command(args, &out) != 0) {
    std::string cmd;
    for (auto& a : args) cmd += a + " ";
    // The error repeats the full command, including "ip -n <name>", ahead of its output.
    return base::failf(base::ErrorKind::Other, "{}failed: {}", cmd, out);
  }
  return {};
}

}  // namespace support
