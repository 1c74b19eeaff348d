/*
 * Reads and writes the subscription state record as JSON, and rewrites managed TOML files while
 * keeping their former content. Parsing walks the JSON table member by member through read_member,
 * refusing duplicates, wrong types and out-of-range numbers, then checks the required keys;
 * formatting writes a fixed key order with nulls for absent optionals. File work runs on the
 * blocking pool under the file's path lock. A TOML rewrite goes through stage_managed_toml, which
 * keeps a backup (hard link or copy) before staging and returns a StagedManagedToml whose
 * destructor removes that backup.
 */
#include "qel_web/subscription/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "qel_core/context/config_value.h"
#include "qel_web/api_response.h"
#include "qel_web/instances/file_store.h"

namespace qel_web::subscription {

namespace fs = std::filesystem;
using qel_core::context::ConfigValue;
using Type = ConfigValue::Type;

namespace {

// Null means link(2); the atomic lets a test swap the function while pool threads read it.
std::atomic<LinkFunction> g_backup_link{nullptr};

// Keeps the former content of `path` under `backup`: a hard link where the
// file system has them, else a copy. True when there was a target to keep;
// ENOENT means there was none. A name too long for the backup suffix goes
// without one: the write itself is atomic either way.
base::Result<bool> keep_backup(const fs::path& path, const fs::path& backup) {
  const auto link = g_backup_link.load();
  if ((link ? link : &::link)(path.c_str(), backup.c_str()) == 0) return true;
  // errno is saved at once, before later calls can overwrite it.
  const int err = errno;
  if (err == ENOENT || err == ENAMETOOLONG) return false;
  // Only these three errors fall back to a copy; any other failure of the link fails the whole
  // rewrite.
  if (err != EPERM && err != EXDEV && err != ENOTSUP) return base::fail(base::Error::os(err));
  std::error_code ec;
  // If the file vanishes between the link attempt and the copy, the copy reports
  // no_such_file_or_directory and this counts as no target.
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return base::fail(base::Error::os(ec.value()));
  return true;
}

constexpr mode_t kStateMode = 0600;
constexpr mode_t kManagedDirMode = 0700;

// A negative Int is refused, an Int of 5 becomes 5 and a UInt passes unchanged; every other type
// gives none.
std::optional<uint64_t> as_u64(const ConfigValue& v) {
  if (v.type == Type::Int && v.i >= 0) return uint64_t(v.i);
  if (v.type == Type::UInt) return v.u;
  return std::nullopt;
}

// One member of the record: read into `state`, false when its value does
// not fit the field.
bool read_member(std::string_view key, const ConfigValue& v, SubscriptionStateFile& s) {
  // Each lambda reads the captured v and reports whether it fits; a false answer makes
  // parse_subscription_state discard the whole record.
  auto revision = [&](uint64_t& out) {
    auto n = as_u64(v);
    if (n) out = *n;
    return n.has_value();
  };
  auto optional_revision = [&](std::optional<uint64_t>& out) {
    // Null is accepted and leaves the field at its default, none.
    if (v.type == Type::Null) return true;
    auto n = as_u64(v);
    if (n) out = *n;
    return n.has_value();
  };
  auto optional_text = [&](std::optional<std::string>& out) {
    if (v.type == Type::Null) return true;
    if (v.type != Type::String) return false;
    out = v.s;
    return true;
  };
  if (key == "version") {
    auto n = as_u64(v);
    // version must fit 0 to 255.
    if (!n || *n > 255) return false;
    s.version = *n;
    return true;
  }
  if (key == "remote_toml") {
    if (v.type != Type::String) return false;
    s.remote_toml = v.s;
    return true;
  }
  if (key == "target_revision") return revision(s.target_revision);
  if (key == "acknowledged_revision") return revision(s.acknowledged_revision);
  if (key == "applied_revision") return revision(s.applied_revision);
  if (key == "last_good_toml") return optional_text(s.last_good_toml);
  if (key == "last_error") return optional_text(s.last_error);
  if (key == "failed_revision") return optional_revision(s.failed_revision);
  if (key == "last_good_config") {
    if (v.type == Type::Null) return true;
    if (v.type != Type::Table) return false;
    auto config = qel_core::context::StartConfig::deserialize(v);
    // A table that StartConfig cannot deserialize makes the whole record invalid.
    if (!config) return false;
    s.last_good_config = std::move(*config);
    return true;
  }
  if (key == "last_good_content_sha256") {
    if (v.type == Type::Null) return true;
    if (v.type != Type::Array) return false;
    std::vector<uint8_t> bytes;
    for (const auto& item : v.items) {
      auto n = as_u64(item);
      // Every element must be an integer from 0 to 255. No length is checked, and an empty array
      // gives a present, empty vector.
      if (!n || *n > 255) return false;
      bytes.push_back(uint8_t(*n));
    }
    s.last_good_content_sha256 = std::move(bytes);
    return true;
  }
  // Unknown keys still enter the caller's seen set, so a duplicated unknown key also rejects the
  // record.
  return true;  // other keys are ignored
}

// An absent value becomes JSON null, a present one nlohmann's conversion of it (a byte vector
// becomes an array of numbers), which is the form read_member accepts back.
nlohmann::ordered_json optional_json(const auto& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

}  // namespace

std::optional<SubscriptionStateFile> parse_subscription_state(std::string_view text) {
  auto tree = qel_core::context::parse_json_tree(text);
  if (!tree || tree->type != Type::Table) return std::nullopt;
  SubscriptionStateFile s;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : tree->entries) {
    // The views in seen point into tree's keys, which live until the function returns.
    if (!seen.insert(key).second) return std::nullopt;
    if (!read_member(key, value, s)) return std::nullopt;
  }
  // The other keys may be missing and keep their defaults.
  for (std::string_view required :
       {"version", "remote_toml", "target_revision", "applied_revision"}) {
    if (!seen.contains(required)) return std::nullopt;
  }
  // With applied 5 and acknowledged 3, acknowledged becomes 5.
  if (s.acknowledged_revision < s.applied_revision) s.acknowledged_revision = s.applied_revision;
  return s;
}

std::string format_subscription_state(const SubscriptionStateFile& s) {
  // ordered_json keeps insertion order, so keys appear as assigned here.
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["remote_toml"] = s.remote_toml;
  j["target_revision"] = s.target_revision;
  j["acknowledged_revision"] = s.acknowledged_revision;
  j["applied_revision"] = s.applied_revision;
  j["last_good_toml"] = optional_json(s.last_good_toml);
  j["last_good_config"] = s.last_good_config
                              ? nlohmann::ordered_json::parse(s.last_good_config->to_json_str())
                              : nlohmann::ordered_json(nullptr);
  j["last_good_content_sha256"] = optional_json(s.last_good_content_sha256);
  j["failed_revision"] = optional_json(s.failed_revision);
  j["last_error"] = optional_json(s.last_error);
  // Indent 2 and ensure_ascii false; invalid UTF-8 is replaced instead of throwing, and a trailing
  // newline ends the file.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

boost::asio::awaitable<SubscriptionStateFile> read_subscription_state(std::string file_name) {
  // The record holds configurations a server delivered: its size is theirs.
  auto op = base::async::run_blocking([name = std::move(file_name)] {
    auto text = files::read_regular_file(subscription_state_path(name));
    // An unreadable file, like an invalid one at the next line, yields the default record: version
    // 1 and everything else empty.
    if (!text) return SubscriptionStateFile{};
    return parse_subscription_state(*text).value_or(SubscriptionStateFile{});
  });
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> write_subscription_state(std::string file_name,
                                                                    SubscriptionStateFile state) {
  const auto path = subscription_state_path(file_name);
  auto lock = files::path_lock(path);
  // The guard is held across the blocking write, so two writes of the same path never interleave.
  auto guard = co_await lock->lock();
  auto op = base::async::run_blocking([path, state = std::move(state)]() -> base::Result<void> {
    const auto dir = path.parent_path();
    std::error_code ec;
    // An error here is ignored; mkdir below reports one that matters.
    fs::create_directories(dir.parent_path(), ec);
    // Only the .managed directory is made with 0700; EEXIST is tolerated, so an existing directory
    // keeps its mode.
    if (::mkdir(dir.c_str(), kManagedDirMode) != 0 && errno != EEXIST) {
      return base::last_os_fail();
    }
    return files::write_atomic(path, format_subscription_state(state), kStateMode);
  });
  co_return co_await std::move(op);
}

StagedManagedToml::StagedManagedToml(files::Staged staged, fs::path backup, bool had_target)
    : staged_(std::move(staged)), backup_(std::move(backup)), had_target_(had_target) {}

// The moved-from value's had_target_ becomes false, so only one destructor removes the backup.
StagedManagedToml::StagedManagedToml(StagedManagedToml&& o) noexcept
    : staged_(std::move(o.staged_)),
      backup_(std::move(o.backup_)),
      had_target_(std::exchange(o.had_target_, false)) {}

StagedManagedToml::~StagedManagedToml() {
  // The backup is removed whether or not replace() ran, so it exists only while this value lives.
  if (had_target_) ::unlink(backup_.c_str());
}

base::Result<void> StagedManagedToml::replace() { return staged_.replace(); }

base::Result<StagedManagedToml> stage_managed_toml(const fs::path& path, std::string_view text) {
  const auto dir = path.parent_path();
  // Refuses a bare name such as "a.toml" (empty parent) and the root path.
  if (dir.empty() || path == path.root_path()) {
    return base::fail(base::ErrorKind::InvalidInput, "配置路径缺少父目录");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::Error::os(ec.value()));
  auto backup = path;
  // "office.toml" becomes "office.toml.managed-backup", as does "office" with no extension.
  backup.replace_extension("toml.managed-backup");
  ::unlink(backup.c_str());
  // The former content stays reachable under the backup name while the
  // new one is put in place; the target itself never goes missing.
  auto had_target = keep_backup(path, backup);
  // had_target holds an error or whether a former file was kept.
  if (!had_target) return base::fail(std::move(had_target.error()));
  // The backup goes with the result, whatever fails from here.
  auto staged = files::stage(path, text, 0600);
  if (!staged) {
    // No StagedManagedToml will own the backup, so it is removed here.
    if (*had_target) ::unlink(backup.c_str());
    return base::fail(std::move(staged.error()));
  }
  return StagedManagedToml(std::move(*staged), std::move(backup), *had_target);
}

boost::asio::awaitable<base::Result<void>> write_managed_toml(fs::path path, std::string text) {
  auto lock = files::path_lock(path);
  auto guard = co_await lock->lock();
  auto op = base::async::run_blocking([path, text = std::move(text)]() -> base::Result<void> {
    auto staged = stage_managed_toml(path, text);
    if (!staged) return base::fail(std::move(staged.error()));
    // staged is destroyed after replace() returns, so the backup goes once the new content is in
    // place, or when the rename failed.
    return staged->replace();
  });
  co_return co_await std::move(op);
}

// Passing null restores link(2).
void set_backup_link_for_test(LinkFunction link) { g_backup_link.store(link); }

}  // namespace qel_web::subscription
