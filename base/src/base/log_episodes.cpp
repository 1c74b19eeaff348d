#include "base/log_episodes.h"

namespace base::log {

bool FailureEpisodes::failed(std::string_view key) {
  std::lock_guard lock(mu_);
  return failing_.emplace(key).second;
}

bool FailureEpisodes::recovered(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = failing_.find(key);
  if (it == failing_.end()) return false;
  failing_.erase(it);
  return true;
}

}  // namespace base::log
