#pragma once
// Join links: what a node needs to follow a server-managed configuration,
// handed over as one text "qel2://join/2/" + Base64URL(JSON payload).
//
//   auto link = parse_subscription_link(text);   // checked record or error
//   link->instance_id = stored_id;               // the id kept per file

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel_core::context {

inline constexpr std::string_view kJoinLinkPrefix = "qel2://join/2/";

struct SubscriptionLink {
  std::string server;     // as in the payload (checked, not rewritten)
  std::string cert_mode;  // as in the payload (checked, never "skip")
  std::string join_id;    // 1-64 bytes
  std::array<uint8_t, 32> credential_key{};
  // Fresh random bytes at every parse; the caller puts the identifier it
  // keeps for the configuration file here.
  std::array<uint8_t, 32> instance_id{};

  bool operator==(const SubscriptionLink&) const = default;
};

// Checks in a fixed order, the first failure being the answer: the prefix,
// the Base64URL payload, its JSON (an object of the five members, or an array
// of them in order; repeated members refused), the version (2), the server,
// the certificate mode (no "skip"), the credential key (32 bytes), the join
// id (1-64 bytes) and the server address (no dynamic list).
base::Result<SubscriptionLink> parse_subscription_link(std::string_view text);

}  // namespace qel_core::context
