#pragma once
// The subscription state record of a server-managed configuration
// (qel_config/.managed/<file name>.json): what the server delivered, the
// revisions targeted, acknowledged, applied and failed, and the last
// configuration that applied. Written here at each acknowledgement and when
// an instance starts with a revision; read by the status view and detach.
//
//   auto state = co_await read_subscription_state("office.toml");  // never fails
//   state.acknowledged_revision = 4;
//   co_await write_subscription_state("office.toml", state);        // atomic, 0600

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/context/start_config.h"
#include "qel_web/instances/file_store.h"

namespace qel_web::subscription {

struct SubscriptionStateFile {
  uint64_t version = 1;
  std::string remote_toml;
  uint64_t target_revision = 0;
  uint64_t acknowledged_revision = 0;
  uint64_t applied_revision = 0;
  std::optional<std::string> last_good_toml;
  std::optional<qel_core::context::StartConfig> last_good_config;
  std::optional<std::vector<uint8_t>> last_good_content_sha256;
  std::optional<uint64_t> failed_revision;
  std::optional<std::string> last_error;

  bool operator==(const SubscriptionStateFile&) const = default;
};

// The record in its JSON text; none when the text is not a valid record
// (duplicate or missing keys, wrong types, numbers out of range, trailing
// text). The acknowledged revision is raised to the applied one.
std::optional<SubscriptionStateFile> parse_subscription_state(std::string_view text);
std::string format_subscription_state(const SubscriptionStateFile& state);

// The record of a configuration file; the default record when the file is
// missing, not a regular file, unreadable or invalid. Read and parsed on the
// blocking pool.
boost::asio::awaitable<SubscriptionStateFile> read_subscription_state(std::string file_name);

// Replaces the record atomically (0600; the .managed directory made 0700).
boost::asio::awaitable<base::Result<void>> write_subscription_state(std::string file_name,
                                                                    SubscriptionStateFile state);

// Rewrites a configuration file in place under its path lock; the content
// is replaced atomically, so the file is never missing for a reader. The
// former content is kept in "<name without extension>.toml.managed-backup"
// until the new one is in place: a hard link, or a copy where the file system
// refuses links (EPERM, EXDEV, ENOTSUP); never a gap.
boost::asio::awaitable<base::Result<void>> write_managed_toml(std::filesystem::path path,
                                                              std::string text);

// The blocking part of write_managed_toml up to its last step, for a change
// that has something to do before the new content takes the file's place
// (detach removes the record first): the directory made, the former content
// kept under the backup name, the new one written beside the file. Only
// replace() is left, one rename; the backup goes with this value.
class StagedManagedToml {
 public:
  StagedManagedToml(files::Staged staged, std::filesystem::path backup, bool had_target);
  StagedManagedToml(StagedManagedToml&& o) noexcept;
  StagedManagedToml(const StagedManagedToml&) = delete;
  StagedManagedToml& operator=(const StagedManagedToml&) = delete;
  StagedManagedToml& operator=(StagedManagedToml&&) = delete;
  ~StagedManagedToml();

  base::Result<void> replace();

 private:
  files::Staged staged_;
  std::filesystem::path backup_;
  bool had_target_;
};
base::Result<StagedManagedToml> stage_managed_toml(const std::filesystem::path& path,
                                                   std::string_view text);

// Test seam: how write_managed_toml makes the backup's link (link(2) unless
// set); null restores the default.
using LinkFunction = int (*)(const char* from, const char* to);
void set_backup_link_for_test(LinkFunction link);

}  // namespace qel_web::subscription
