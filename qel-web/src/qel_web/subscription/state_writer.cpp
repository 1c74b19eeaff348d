#include "qel_web/subscription/state_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"

namespace qel_web::subscription {

namespace {

using qel_core::context::ConfigValue;

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_web::subscription");
  return log;
}

ConfigValue text_value(std::string text) {
  ConfigValue v;
  v.type = ConfigValue::Type::String;
  v.s = std::move(text);
  return v;
}

void put(ConfigValue& table, std::string_view key, ConfigValue value) {
  for (auto& [k, v] : table.entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  table.entries.emplace_back(std::string(key), std::move(value));
}

void erase(ConfigValue& table, std::string_view key) {
  std::erase_if(table.entries, [&](const auto& e) { return e.first == key; });
}

}  // namespace

base::Result<qel_core::context::StartConfig> managed_start_config(
    const ConfigValue& local, std::string_view remote_toml,
    const qel_core::context::ManagedConfigUpdate& update) {
  ConfigValue merged = local;
  if (auto remote = qel_core::context::parse_toml_tree(remote_toml)) {
    for (std::string_view key : qel_core::context::managed_key_names()) {
      if (!update.managed_keys.contains(std::string(key))) continue;
      // The stored configuration names the port-mapping flag "allow_mapping".
      const std::string_view local_key = key == "allow_port_mapping" ? "allow_mapping" : key;
      if (const auto* value = remote->find(key)) {
        put(merged, local_key, *value);
      } else {
        erase(merged, local_key);
      }
    }
    if (const auto* servers = remote->find("server"); servers && !update.config.server.empty()) {
      put(merged, "server", *servers);
    }
  }
  const auto& managed = update.config;
  put(merged, "network_code", text_value(managed.network_code));
  put(merged, "device_id", text_value(managed.device_id));
  put(merged, "device_name", text_value(managed.device_name));
  if (managed.ip) {
    put(merged, "ip", text_value(managed.ip->to_string()));
  } else {
    erase(merged, "ip");
  }
  return qel_core::context::StartConfig::deserialize(merged);
}

StateWriter::StateWriter(boost::asio::any_io_executor ex, std::string file_name,
                         ConfigValue local_document)
    : ex_(std::move(ex)), file_name_(std::move(file_name)), local_(std::move(local_document)) {}

template <class F>
void StateWriter::update(F change) {
  auto self = shared_from_this();
  boost::asio::co_spawn(
      ex_,
      [self, change = std::move(change)]() -> boost::asio::awaitable<void> {
        auto guard = co_await self->writes_->lock();
        auto state = co_await read_subscription_state(self->file_name_);
        change(state);
        auto written = co_await write_subscription_state(self->file_name_, std::move(state));
        if (!written) {
          SPDLOG_LOGGER_WARN(logger(), "写入订阅状态文件失败 {}: {}", self->file_name_,
                             written.error().full());
        }
      },
      boost::asio::detached);
}

qel_core::managed_config::AckObserver StateWriter::ack_observer() {
  // The observer keeps the writer: acknowledgements go on for as long as the
  // control task runs, long after the start that made the writer returned.
  return [self = shared_from_this()](uint64_t revision, const std::string& toml) {
    self->update([revision, toml](SubscriptionStateFile& s) {
      s.remote_toml = toml;
      s.target_revision = revision;
      s.acknowledged_revision = revision;
    });
  };
}

void StateWriter::applied(const qel_core::context::ManagedConfigUpdate& u) {
  const auto revision = u.revision;
  auto config = managed_start_config(local_, u.toml, u);
  if (!config) return failed(revision, config.error().full());
  update([revision, config = std::move(*config)](SubscriptionStateFile& s) {
    s.applied_revision = revision;
    if (s.acknowledged_revision < revision) s.acknowledged_revision = revision;
    s.last_good_toml = config.serialize();
    s.last_good_config = config;
    if (s.failed_revision && *s.failed_revision <= revision) {
      s.failed_revision.reset();
      s.last_error.reset();
    }
  });
}

void StateWriter::failed(uint64_t revision, std::string error) {
  update([revision, error = std::move(error)](SubscriptionStateFile& s) {
    s.failed_revision = revision;
    s.last_error = error;
  });
}

}  // namespace qel_web::subscription
