#pragma once
// Managed configurations as the subscription server signs them: checked
// (content digest, server proof, identity pin), turned into an update of the
// subscription source when not older than the last one applied, and
// acknowledged.
//
//   auto [tx, rx] = make_subscription_source();
//   if (auto ok = verify_config_envelope(key, nonce, envelope, pin); !ok) ...
//   auto outcome = apply_config_envelope(envelope, tx, *revision_cell);
//   if (outcome.applied || outcome.refused) co_await send_config_ack(transport, outcome.revision);

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.h"
#include "base/error.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/protocol/control_response.h"

namespace qel_core::tunnel_core::server::transport {
class ServerTransport;
}

namespace qel_core::managed_config {

// The single-value channel of what the server manages: empty until the
// first envelope is applied; closed when the control task ends.
using SourceValue = std::optional<context::ManagedConfigUpdate>;
using SourceSender = base::async::WatchSender<SourceValue>;
using SourceReceiver = base::async::WatchReceiver<SourceValue>;
std::pair<SourceSender, SourceReceiver> make_subscription_source();

// The managed network code and device id one control connection holds to.
using IdentityPin = std::optional<std::pair<std::string, std::string>>;

inline constexpr std::string_view kHashMismatch =
    "subscription server returned a mismatched config hash";
inline constexpr std::string_view kProofInvalid = "subscription server proof is invalid";
inline constexpr std::string_view kIdentityMismatch =
    "subscription server returned a mismatched managed identity";
inline constexpr std::string_view kSourceClosed =
    "subscription source closed before initial config";

// Digest, then server proof, then identity; the first failure is the
// answer and changes nothing. An unset pin is set on success.
base::Result<void> verify_config_envelope(std::span<const uint8_t> credential_key,
                                          std::span<const uint8_t> client_nonce,
                                          const protocol::SubscriptionConfigEnvelope& envelope,
                                          IdentityPin& pin);

// The update an envelope stands for (its TOML read key by key; entries that
// do not parse skipped with a warning); the TOML reader's error when the text
// is not TOML.
base::Result<context::ManagedConfigUpdate> managed_update_from(
    const protocol::SubscriptionConfigEnvelope& e);

struct ApplyOutcome {
  bool applied = false;  // published in the source
  uint64_t revision = 0;
  // Why an envelope not older than the last one was not published: its text
  // is not TOML. The instance keeps what it runs; the server still gets its
  // acknowledgement, as for any envelope it sent.
  std::optional<base::Error> refused;
};
// Publishes the envelope's update unless its revision is below the last
// applied one (an equal revision is applied again); the cell then holds it.
// A text that is not TOML publishes nothing (`refused`).
ApplyOutcome apply_config_envelope(const protocol::SubscriptionConfigEnvelope& envelope,
                                   SourceSender& source, std::atomic<uint64_t>& last_applied);

// The acknowledgement of `revision` (status 1) as one frame.
boost::asio::awaitable<base::Result<void>> send_config_ack(
    tunnel_core::server::transport::ServerTransport& transport, uint64_t revision);

// The first update the source holds, waiting without limit; kSourceClosed
// when the control task ends first.
boost::asio::awaitable<base::Result<context::ManagedConfigUpdate>> wait_initial_managed_config(
    SourceReceiver source);

// Readers of one top-level key of a TOML table.
std::optional<uint16_t> toml_get_u16(const context::ConfigValue& table, std::string_view key);
std::optional<std::string> toml_get_string(const context::ConfigValue& table, std::string_view key);
bool toml_get_bool(const context::ConfigValue& table, std::string_view key);
std::vector<std::string> toml_get_string_list(const context::ConfigValue& table,
                                              std::string_view key);
std::optional<std::string> value_as_str(const context::ConfigValue* value);

}  // namespace qel_core::managed_config
