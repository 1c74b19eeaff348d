#pragma once
// Failures that repeat, logged once per episode. A look-up that fails every
// second while the machine is offline would otherwise fill the log with the
// same line; instead the first failure of a key is logged, the repeats are
// not, and the first success after them is logged as the recovery:
//
//   static base::log::FailureEpisodes episodes;
//   if (!addrs) {
//     if (episodes.failed(host)) SPDLOG_LOGGER_WARN(log, "lookup of {} failed: {}", host, e);
//   } else if (episodes.recovered(host)) {
//     SPDLOG_LOGGER_INFO(log, "lookup of {} works again", host);
//   }
//
// A failure may carry its reason: a change of reason within an episode is
// reported as a new failure, so the log tells what holds now.
//
// Thread-safe; meant for look-ups and connects, never for the packet path.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace base::log {

class FailureEpisodes {
 public:
  // Records a failure of `key`: true when it starts an episode (log it),
  // false while the episode goes on.
  bool failed(std::string_view key);
  // The same, for a failure for `reason`: also true when the episode goes
  // on for another reason than the last one reported.
  bool failed(std::string_view key, std::string_view reason);
  // Records a success of `key`: true when it ends an episode (log the
  // recovery), false when `key` was not failing.
  bool recovered(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> failing_;  // key → reason
};

}  // namespace base::log
