// Repeated failures of one key are reported once per episode.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_episodes.h"

namespace {

TEST(FailureEpisodes, FirstFailureAndRecoveryOfEachKey) {
  struct Step {
    const char* key;
    bool ok;        // a success, else a failure
    bool reported;  // whether the caller logs this step
  };
  const Step steps[] = {
      {"a", true, false},                       // a success with no failure before: nothing to say
      {"a", false, true},                       // an episode starts
      {"a", false, false},                      // repeats are quiet
      {"b", false, true},                       // keys have episodes of their own
      {"a", false, false}, {"a", true, true},   // recovery
      {"a", true, false},  {"a", false, true},  // a new episode
      {"b", true, true},   {"b", false, true},
  };
  base::log::FailureEpisodes episodes;
  int i = 0;
  for (const auto& s : steps) {
    const bool reported = s.ok ? episodes.recovered(s.key) : episodes.failed(s.key);
    EXPECT_EQ(reported, s.reported) << "step " << i << " " << s.key;
    ++i;
  }
}

// Within an episode, a failure for another reason than the last one
// reported is reported; the same reason again is not.
TEST(FailureEpisodes, AChangeOfReasonIsReported) {
  struct Step {
    const char* reason;  // null: a success
    bool reported;
  };
  const Step steps[] = {
      {"denied", true}, {"denied", false}, {"too large", true}, {"too large", false},
      {"denied", true}, {nullptr, true},   {"denied", true},    {"denied", false},
  };
  base::log::FailureEpisodes episodes;
  int i = 0;
  for (const auto& s : steps) {
    const bool reported = s.reason ? episodes.failed("k", s.reason) : episodes.recovered("k");
    EXPECT_EQ(reported, s.reported) << "step " << i;
    ++i;
  }
}

}  // namespace
