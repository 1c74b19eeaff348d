/*
 * Remembers each failing key with its last reported reason under one mutex, so callers log only an
 * episode's start, a change of reason and the recovery.
 */
#include "base/log_episodes.h"

namespace base::log {

bool FailureEpisodes::failed(std::string_view key) { return failed(key, {}); }

bool FailureEpisodes::failed(std::string_view key, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = failing_.find(key);
  if (it == failing_.end()) {
    failing_.emplace(std::string(key), std::string(reason));
    return true;
  }
  // A new reason is stored, so later repeats compare against it.
  if (it->second == reason) return false;
  it->second = reason;
  return true;
}

bool FailureEpisodes::recovered(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = failing_.find(key);
  if (it == failing_.end()) return false;
  failing_.erase(it);
  return true;
}

}  // namespace base::log
