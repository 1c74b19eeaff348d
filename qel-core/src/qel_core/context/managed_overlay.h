#pragma once
// What a server-managed configuration contributes to an instance, and how it
// is laid over the local configuration.
//
//   CoreConfig effective = overlay_managed(local, update.config, update.managed_keys);
//   fill_subscription_auth(effective, link.credential_key, instance_id, revision_cell);

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "qel_core/context/config_value.h"
#include "qel_core/context/core_config.h"

namespace qel_core::context {

// One applied envelope: the configuration built from it, the top-level keys
// its TOML named (known or not), and the envelope's revision and TOML text, so
// that whoever runs an update knows exactly which delivery it runs.
struct ManagedConfigUpdate {
  CoreConfig config;
  std::set<std::string> managed_keys;
  uint64_t revision = 0;
  std::string toml;

  bool operator==(const ManagedConfigUpdate&) const = default;
};

// The managed key that controls each field; a key outside this list (for
// example "allow_mapping") controls nothing.
std::span<const std::string_view> managed_key_names();

// The local configuration with the managed values laid over it: identity,
// name and address always from `managed`; its server list when non-empty;
// every listed key in `keys` replaced whatever the managed value is; the
// rest (the event script and the credential among them) stays local.
CoreConfig overlay_managed(CoreConfig local, const CoreConfig& managed,
                           const std::set<std::string>& keys);

// The credential every registration of a managed instance carries: the
// managed identity of `config` (as overlaid), the task's instance id and the
// revision cell of its control task, shared rather than copied.
void fill_subscription_auth(CoreConfig& config, const std::array<uint8_t, 32>& credential_key,
                            std::span<const uint8_t> instance_id,
                            std::shared_ptr<std::atomic<uint64_t>> applied_revision);

// Whether two TOML values are the same value: same type and content (floats
// numerically, so a NaN equals nothing; an integer never equals a float),
// tables compared as key sets whatever their order, arrays element by element.
bool toml_equal(const ConfigValue& a, const ConfigValue& b);

}  // namespace qel_core::context
