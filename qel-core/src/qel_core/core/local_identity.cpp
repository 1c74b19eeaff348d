/*
 * Replaces the shared identity under its lock and wakes the waiters after the lock is released;
 * the factory wraps an identity in a new shared record.
 */
#include "qel_core/core/local_identity.h"

namespace qel_core::core {

void SharedLocalIdentity::replace(LocalIdentity identity) {
  {
    std::lock_guard lock(mu_);
    identity_ = std::move(identity);
  }
  changed_.notify_all();
}

std::shared_ptr<SharedLocalIdentity> new_shared_connect_context(LocalIdentity identity) {
  return std::make_shared<SharedLocalIdentity>(std::move(identity));
}

}  // namespace qel_core::core
