#pragma once
// Network namespaces for kernel tests: created with a unique name, entered
// by helper threads (sockets and TUN devices made there stay in it), and
// always deleted when the owner goes.

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace support {

// Why namespace tests cannot run here (not root, no /dev/net/tun, no `ip`),
// or nothing when they can.
std::optional<std::string> netns_unavailable();
// True when the environment says CI=true: missing privileges are a failure there.
bool running_in_ci();

// Runs a program (argv[0] looked up in PATH) and returns its exit status
// (-1 when it could not be started or did not exit normally). Output is
// discarded unless `output` is given, which then receives stdout and stderr.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

class NetNs {
 public:
  // Creates a namespace named `<prefix>-<pid>-<n>` with its loopback up.
  static base::Result<NetNs> create(const std::string& prefix);
  // Creates a namespace of exactly that name (the caller keeps it unique)
  // with its loopback up.
  static base::Result<NetNs> create_named(const std::string& name);
  NetNs(NetNs&& other) noexcept;
  NetNs& operator=(NetNs&&) = delete;
  NetNs(const NetNs&) = delete;
  ~NetNs();

  const std::string& name() const { return name_; }

  // Runs `fn` on a thread that has entered the namespace and returns when it
  // is done; false when the namespace could not be entered.
  bool run_inside(const std::function<void()>& fn) const;
  // Runs a program inside the namespace (`ip netns exec`).
  int exec(std::vector<std::string> argv, std::string* output = nullptr) const;
  // `ip -n <name> <args...>`; fails with the command's output.
  base::Result<void> ip(std::vector<std::string> args) const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace support

// Skips a test that needs root and namespaces, or fails it when CI=true.
#define QEL_REQUIRE_NETNS()                                                         \
  do {                                                                              \
    if (auto why_ = ::support::netns_unavailable()) {                               \
      if (::support::running_in_ci()) FAIL() << "netns test cannot run: " << *why_; \
      GTEST_SKIP() << "netns test skipped: " << *why_;                              \
    }                                                                               \
  } while (0)

// Skips a test that needs root (`why` says for what), or fails it when CI=true.
#define QEL_REQUIRE_ROOT(why)                                             \
  do {                                                                    \
    if (::geteuid() != 0) {                                               \
      if (::support::running_in_ci()) FAIL() << "needs root for " << why; \
      GTEST_SKIP() << "needs root for " << why;                           \
    }                                                                     \
  } while (0)
