#pragma once
// This node's identity as other nodes see it: the device name, the version
// text, the network code and the networks it offers to route. One per
// instance (and one per subscription control connection), shared behind a
// lock; readers take a snapshot so a handshake built while it changes carries
// one consistent copy. The virtual address is not part of it: it is added when
// a handshake is built.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/notify.h"
#include "base/ipv4.h"

namespace qel_core::core {

// The version text every node announces.
inline constexpr const char* kNodeVersion = "2.0.11";

struct LocalIdentity {
  std::string name;
  std::string version;
  std::string network_code;
  // (network address, prefix length) pairs, as configured.
  std::vector<std::pair<base::Ipv4, uint8_t>> advertised_subnets;

  LocalIdentity clone() const { return *this; }
  bool operator==(const LocalIdentity&) const = default;
};

// The shared, lock-guarded identity record.
class SharedLocalIdentity {
 public:
  explicit SharedLocalIdentity(LocalIdentity identity) : identity_(std::move(identity)) {}

  // A copy taken under the lock.
  LocalIdentity snapshot() const {
    std::lock_guard lock(mu_);
    return identity_.clone();
  }
  // Replaces the record and wakes the waiters of `changed`.
  void replace(LocalIdentity identity);

  // Woken (notify_all) after every replace; announcement senders wait on it.
  base::async::Notify& changed() { return changed_; }

 private:
  mutable std::mutex mu_;
  LocalIdentity identity_;
  base::async::Notify changed_;
};

// The identity handle of a node start or a control connection. (The record's
// companion state that other nodes keep beside it has no reader here and is
// not made.)
std::shared_ptr<SharedLocalIdentity> new_shared_connect_context(LocalIdentity identity);

}  // namespace qel_core::core
